// The export table: exactly the library's names, each with its ordinal, and
// nothing else (no decorated aliases, no runtime symbols).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "support/api.h"

namespace {

struct Expected {
  int ordinal;
  std::string name;
};

const std::vector<Expected>& AllExports() {
  static const std::vector<Expected> all = {
#define QM_EXPECTED(ord, ename, R, CC, name, P) {ord, ename},
      QM_EXPORT_LIST(QM_EXPECTED)
#undef QM_EXPECTED
  };
  return all;
}

// Exports of families that are not built yet; empty once all are.
const std::set<std::string> kNotYetBuilt = {
    "CloseComm", "CloseLpt", "CloseTcpSocket", "ConnectToServer", "Decrypt", "Encrypt",
    "ErrBeep", "FTP_CDUP", "FTP_ChangeDir", "FTP_ChangeFileFolder", "FTP_ChangeName",
    "FTP_CloseConnect", "FTP_ConnectToServer", "FTP_CreateFileFolder", "FTP_DelFile",
    "FTP_DelFileFolder", "FTP_DownLoad", "FTP_GetCurrentDir", "FTP_GetErrMsg", "FTP_GetList",
    "FTP_Halt", "FTP_QueryStatus", "FTP_UpLoad", "GB2312ToUTF_8", "GetCPUID",
    QM_TEST_GETLOCALIP_NAME, "GetLocalIPAddress", "GetLocalMac", "GetLocalSerialID", "OpenComm",
    "OpenLpt", "Ping", "ReadComm", "ReadLpt", "ReadTcpClient", "TB_CloseSocket", "TB_GetErrMsg",
    "TB_Halt", "TB_OpenSocket", "TB_QueryStatus", "TB_ReadShortMsg", "TB_SendShortMsg",
    "TB_StartRev", "TB_StartSend", "TCP_GetErrMsg", "TC_CloseConn", "TC_ConnToServer",
    "TC_ReadMsg", "TC_SendMsg", "TC_StartDect", "TS_AcceptConn", "TS_CloseTcpConn",
    "TS_CloseTcpServer", "TS_GetConnSessions", "TS_OpenTcpServer", "TS_ReadMsg", "TS_SendMsg",
    "TS_StartAccept", "TimeDelay", "UTF_8ToGB2312", "WriteComm", "WriteLpt", "WriteTcpClient",
    "tdypt_1106", "tenpt_1106", "tjm2_1106",
};

TEST(ExportTable, EveryExportIsALibraryFunctionWithItsOrdinal) {
  std::map<std::string, int> ordinal_of;
  for (const Expected& e : AllExports()) ordinal_of[e.name] = e.ordinal;

  std::set<std::string> seen;
  std::set<int> seen_ordinals;
  for (const qmtest::ExportEntry& entry : qmtest::ReadExportTable()) {
    SCOPED_TRACE("export '" + entry.name + "' ordinal " + std::to_string(entry.ordinal));
    auto it = ordinal_of.find(entry.name);
    ASSERT_NE(it, ordinal_of.end()) << "not a function of the library";
    EXPECT_TRUE(seen.insert(entry.name).second) << "exported twice";
    if (qmtest::ExportsHaveOrdinals()) {
      EXPECT_EQ(entry.ordinal, it->second);
      EXPECT_TRUE(seen_ordinals.insert(entry.ordinal).second) << "ordinal used twice";
    }
  }
}

TEST(ExportTable, EveryBuiltFamilyIsExportedWhole) {
  std::set<std::string> exported;
  for (const qmtest::ExportEntry& entry : qmtest::ReadExportTable()) exported.insert(entry.name);
  for (const Expected& e : AllExports()) {
    if (kNotYetBuilt.count(e.name)) {
      EXPECT_EQ(exported.count(e.name), 0u) << e.name << " is exported before its family is built";
    } else {
      EXPECT_EQ(exported.count(e.name), 1u) << e.name << " is missing";
    }
  }
}

TEST(ExportTable, NamesAndOrdinalsReachTheSameFunction) {
  if (!qmtest::ExportsHaveOrdinals()) GTEST_SKIP() << "this system's exports have no ordinals";
  for (const Expected& e : AllExports()) {
    if (kNotYetBuilt.count(e.name)) continue;
    SCOPED_TRACE(e.name);
    void* by_name = qmtest::ProcByName(e.name.c_str());
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(qmtest::ProcByOrdinal(e.ordinal), by_name);
  }
}

TEST(ExportTable, NoDecoratedAliases) {
  // A stdcall definition is named Name@N inside the build; only Name may
  // be exported.
  for (const qmtest::ExportEntry& entry : qmtest::ReadExportTable()) {
    if (entry.name.rfind('?', 0) == 0) continue;  // the one C++ name
    EXPECT_EQ(entry.name.find('@'), std::string::npos) << entry.name;
  }
}

}  // namespace
