// The export table: exactly the library's names, each with its ordinal, and
// nothing else (no decorated aliases, no runtime symbols).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "support/api.h"

namespace {

// Holds the module's real export table against two lists, the one QM_EXPORT_LIST gives and the one
// grouped by family here. The first test ties the two lists together; the tests that ask IsBuilt
// rely on this, because a name in no family counts as not built. The real table is then checked in
// both directions, for names that do not belong and for names that are absent, and lookups by name
// and by ordinal are compared.
struct Expected {
  int ordinal;
  std::string name;
};

// Expands the export list with a macro that keeps the ordinal and name of each entry and drops the
// rest. The vector is a function-local static, filled on the first call, so the returned reference
// stays valid.
const std::vector<Expected>& AllExports() {
  static const std::vector<Expected> all = {
#define QM_EXPECTED(ord, ename, R, CC, name, P) {ord, ename},
      QM_EXPORT_LIST(QM_EXPECTED)
#undef QM_EXPECTED
  };
  return all;
}

// The exports by family. A family's exports appear together: all of them
// once it is built, none before.
struct Family {
  const char* name;
  // False reverses the check for the whole family: its names must then be absent from the table.
  bool built;
  std::vector<std::string> exports;
};

const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"udp", true, {"CloseUdpSocket", "OpenUdpSocket", "ReadUdpSocket", "WriteUdpSocket"}},

      {"datagram channel", true, {"TB_CloseSocket", "TB_GetErrMsg", "TB_OpenSocket"}},

      {"datagram exchange",
       true,
       {"TB_Halt", "TB_QueryStatus", "TB_ReadShortMsg", "TB_SendShortMsg", "TB_StartRev",
        "TB_StartSend", "TB_SetWindow"}},

      {"tcp server",
       true,
       {"TS_AcceptConn", "TS_CloseTcpConn", "TS_CloseTcpServer", "TS_GetConnSessions",
        "TS_OpenTcpServer", "TS_ReadMsg", "TS_SendMsg", "TS_StartAccept"}},

      {"tcp client",
       true,
       {"TC_CloseConn", "TC_ConnToServer", "TC_ReadMsg", "TC_SendMsg", "TC_StartDect"}},

      {"plain tcp",
       true,
       {"CloseTcpSocket", "ConnectToServer", "ReadTcpClient", "TCP_GetErrMsg", "WriteTcpClient"}},

      {"ping", true, {"Ping"}},

      {"ftp",
       true,
       {"FTP_CDUP",
        "FTP_ChangeDir",
        "FTP_ChangeFileFolder",
        "FTP_ChangeName",
        "FTP_CloseConnect",
        "FTP_ConnectToServer",
        "FTP_CreateFileFolder",
        "FTP_DelFile",
        "FTP_DelFileFolder",
        "FTP_DownLoad",
        "FTP_GetCurrentDir",
        "FTP_GetErrMsg",
        "FTP_GetList",
        "FTP_Halt",
        "FTP_QueryStatus",
        "FTP_UpLoad",
        "FTP_ConnectToServerEx",
        "FTP_GetLastReply",
        "FTP_ResumeDownLoad",
        "FTP_ResumeUpLoad"}},

      {"serial port",
       true,
       {"CloseComm", "ListComm", "OpenComm", "OpenCommEx", "ReadComm", "ReadCommEx", "WriteComm"}},

      {"parallel port", true, {"CloseLpt", "OpenLpt", "ReadLpt", "WriteLpt"}},

      {"des cipher", true, {"Decrypt", "Encrypt"}},

      {"stream cipher", true, {"tdypt_1106", "tenpt_1106", "tjm2_1106"}},

      {"text encoding",
       true,
       {"GB2312ToUTF_8", "UTF_8ToGB2312", "GB18030ToUTF_8", "UTF_8ToGB18030"}},

      {"local addresses", true, {QM_TEST_GETLOCALIP_NAME, "GetLocalIPAddress"}},

      {"host identity", true, {"ErrBeep", "GetCPUID", "GetLocalMac", "TimeDelay"}},

      {"disk serial", true, {"GetLocalSerialID"}},
  };
  return families;
}

// A name that no family lists gives false, the same answer as for an unbuilt family.
bool IsBuilt(const std::string& name) {
  for (const Family& f : Families()) {
    for (const std::string& e : f.exports) {
      if (e == name) return f.built;
    }
  }
  return false;
}

TEST(ExportTable, TheFamiliesCoverEveryExportOnce) {
  // A multiset keeps repeats, which a plain set would hide: a name listed twice gives a count of
  // 2.
  std::multiset<std::string> listed;
  for (const Family& f : Families()) listed.insert(f.exports.begin(), f.exports.end());
  // The count per name cannot show a family entry that is no export at all; such an entry makes
  // this total too large.
  EXPECT_EQ(listed.size(), AllExports().size());
  for (const Expected& e : AllExports()) EXPECT_EQ(listed.count(e.name), 1u) << e.name;
}

TEST(ExportTable, EveryExportIsALibraryFunctionWithItsOrdinal) {
  std::map<std::string, int> ordinal_of;
  for (const Expected& e : AllExports()) ordinal_of[e.name] = e.ordinal;
#if defined(QM_TEST_GETLOCALIP_X64_CPP_NAME)
  // GetLocalIP's second name shares its ordinal; no other name does.
  ordinal_of[QM_TEST_GETLOCALIP_X64_CPP_NAME] = ordinal_of[QM_TEST_GETLOCALIP_NAME];
#endif

  std::set<std::string> seen;
  std::set<int> seen_ordinals;
  for (const qmtest::ExportEntry& entry : qmtest::ReadExportTable()) {
    SCOPED_TRACE("export '" + entry.name + "' ordinal " + std::to_string(entry.ordinal));
    auto it = ordinal_of.find(entry.name);
    ASSERT_NE(it, ordinal_of.end()) << "not a function of the library";
    EXPECT_TRUE(seen.insert(entry.name).second) << "exported twice";
    if (qmtest::ExportsHaveOrdinals()) {
      EXPECT_EQ(entry.ordinal, it->second);
#if defined(QM_TEST_GETLOCALIP_X64_CPP_NAME)
      if (entry.name == QM_TEST_GETLOCALIP_X64_CPP_NAME) continue;
#endif
      EXPECT_TRUE(seen_ordinals.insert(entry.ordinal).second) << "ordinal used twice";
    }
  }
}

TEST(ExportTable, EveryBuiltFamilyIsExportedWhole) {
  std::set<std::string> exported;
  // The set folds repeated names into one, so the counts below are 0 or 1; repeats are caught by
  // the test above.
  for (const qmtest::ExportEntry& entry : qmtest::ReadExportTable()) exported.insert(entry.name);
  for (const Expected& e : AllExports()) {
    if (!IsBuilt(e.name)) {
      EXPECT_EQ(exported.count(e.name), 0u) << e.name << " is exported before its family is built";
    } else {
      EXPECT_EQ(exported.count(e.name), 1u) << e.name << " is missing";
    }
  }
}

TEST(ExportTable, NamesAndOrdinalsReachTheSameFunction) {
  if (!qmtest::ExportsHaveOrdinals()) GTEST_SKIP() << "this system's exports have no ordinals";
  for (const Expected& e : AllExports()) {
    if (!IsBuilt(e.name)) continue;
    SCOPED_TRACE(e.name);
    void* by_name = qmtest::ProcByName(e.name.c_str());
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(qmtest::ProcByOrdinal(e.ordinal), by_name);
  }
}

#if defined(QM_TEST_GETLOCALIP_X64_CPP_NAME)
TEST(ExportTable, X64HasGetLocalIPUnderBothNamesAtOneOrdinal) {
  void* plain = qmtest::ProcByName("GetLocalIP");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(qmtest::ProcByName(QM_TEST_GETLOCALIP_X64_CPP_NAME), plain);
  EXPECT_EQ(qmtest::ProcByOrdinal(27), plain);
  // The table holds the 32-bit DLL's ordinals and no slot past them.
  int highest = 0;
  for (const Expected& e : AllExports()) highest = std::max(highest, e.ordinal);
  EXPECT_EQ(qmtest::ProcByOrdinal(highest + 1), nullptr);
  // The 32-bit names mean another function type here and are absent.
  EXPECT_EQ(qmtest::ProcByName("?GetLocalIP@@YGHPAD@Z"), nullptr);
  EXPECT_EQ(qmtest::ProcByName("GetLocalIP@4"), nullptr);
}
#endif

TEST(ExportTable, NoDecoratedAliases) {
  // A stdcall definition is named Name@N inside the build; only Name may
  // be exported.
  for (const qmtest::ExportEntry& entry : qmtest::ReadExportTable()) {
    // A C++ name such as ?GetLocalIP@@YGHPAD@Z contains @ by its nature. Searching backwards from
    // position 0 matches only a leading question mark.
    if (entry.name.rfind('?', 0) == 0) continue;  // the one C++ name
    EXPECT_EQ(entry.name.find('@'), std::string::npos) << entry.name;
  }
}

}  // namespace
