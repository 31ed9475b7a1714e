// The library's exports as the tests reach them: bound at run time from
// the built library (dlopen on Linux, LoadLibraryA under wine), so that both
// suites call exactly what a host calls. Each entry's type is checked at
// compile time against the public header.
#ifndef QM_TESTS_SUPPORT_API_H_
#define QM_TESTS_SUPPORT_API_H_

#include <string>
#include <vector>

#include "quelmarn.h"

// X(ordinal, exported name, result, calling convention, name, parameters)
#define QM_EXPORT_LIST(X)                                                                  \
  X(1, "CloseComm", int, QM_CALL, CloseComm, (int))                                        \
  X(2, "CloseLpt", int, QM_CALL, CloseLpt, (int))                                          \
  X(3, "CloseTcpSocket", int, QM_CALL, CloseTcpSocket, (int))                              \
  X(4, "CloseUdpSocket", int, QM_CALL, CloseUdpSocket, (int))                              \
  X(5, "ConnectToServer", int, QM_CALL, ConnectToServer, (const char*, int, int))          \
  X(6, "Decrypt", QM_BOOL, QM_CALL, Decrypt, (const char*, char*, const char*))            \
  X(7, "Encrypt", QM_BOOL, QM_CALL, Encrypt, (const char*, char*, const char*))            \
  X(8, "ErrBeep", int, QM_CALL, ErrBeep, (int, int))                                       \
  X(9, "FTP_CDUP", int, QM_CALL, FTP_CDUP, (int))                                          \
  X(10, "FTP_ChangeDir", int, QM_CALL, FTP_ChangeDir, (int, const char*))                  \
  X(11, "FTP_ChangeFileFolder", int, QM_CALL, FTP_ChangeFileFolder,                        \
    (int, const char*, const char*))                                                       \
  X(12, "FTP_ChangeName", int, QM_CALL, FTP_ChangeName, (int, const char*, const char*))   \
  X(13, "FTP_CloseConnect", int, QM_CALL, FTP_CloseConnect, (int))                         \
  X(14, "FTP_ConnectToServer", int, QM_CALL, FTP_ConnectToServer,                          \
    (const char*, const char*, const char*))                                               \
  X(15, "FTP_CreateFileFolder", int, QM_CALL, FTP_CreateFileFolder, (int, const char*))    \
  X(16, "FTP_DelFile", int, QM_CALL, FTP_DelFile, (int, const char*))                      \
  X(17, "FTP_DelFileFolder", int, QM_CALL, FTP_DelFileFolder, (int, const char*))          \
  X(18, "FTP_DownLoad", int, QM_CALL, FTP_DownLoad, (int, int, const char*, const char*))  \
  X(19, "FTP_GetCurrentDir", int, QM_CALL, FTP_GetCurrentDir, (int, char*))                \
  X(20, "FTP_GetErrMsg", int, QM_CALL, FTP_GetErrMsg, (int, char*))                        \
  X(21, "FTP_GetList", int, QM_CALL, FTP_GetList, (int, char*))                            \
  X(22, "FTP_Halt", int, QM_CALL, FTP_Halt, (int))                                         \
  X(23, "FTP_QueryStatus", int, QM_CALL, FTP_QueryStatus, (int, int*, int*, int*))         \
  X(24, "FTP_UpLoad", int, QM_CALL, FTP_UpLoad, (int, const char*, const char*))           \
  X(25, "GB2312ToUTF_8", int, QM_CDECL, GB2312ToUTF_8, (char*, const char*))               \
  X(26, "GetCPUID", int, QM_CALL, GetCPUID, (char*))                                       \
  X(27, QM_TEST_GETLOCALIP_NAME, int, QM_CALL, GetLocalIP, (char*))                        \
  X(28, "GetLocalIPAddress", int, QM_CALL, GetLocalIPAddress, (char*))                     \
  X(29, "GetLocalMac", int, QM_CALL, GetLocalMac, (char*))                                 \
  X(30, "GetLocalSerialID", int, QM_CALL, GetLocalSerialID, (int, char*))                  \
  X(31, "OpenComm", int, QM_CALL, OpenComm, (const char*, int))                            \
  X(32, "OpenLpt", int, QM_CALL, OpenLpt, (const char*))                                   \
  X(33, "OpenUdpSocket", int, QM_CALL, OpenUdpSocket, (const char*, int, int))             \
  X(34, "Ping", QM_BOOL, QM_CALL, Ping, (const char*))                                     \
  X(35, "ReadComm", int, QM_CALL, ReadComm, (int, char*))                                  \
  X(36, "ReadLpt", int, QM_CALL, ReadLpt, (int, char*))                                    \
  X(37, "ReadTcpClient", int, QM_CALL, ReadTcpClient, (int, char*))                        \
  X(38, "ReadUdpSocket", int, QM_CALL, ReadUdpSocket, (int, char*, short*, char*))         \
  X(39, "TB_CloseSocket", int, QM_CALL, TB_CloseSocket, (int))                             \
  X(40, "TB_GetErrMsg", int, QM_CALL, TB_GetErrMsg, (int, char*))                          \
  X(41, "TB_Halt", int, QM_CALL, TB_Halt, (int))                                           \
  X(42, "TB_OpenSocket", int, QM_CALL, TB_OpenSocket,                                      \
    (const char*, int, int, int, int, int, const char*))                                   \
  X(43, "TB_QueryStatus", int, QM_CALL, TB_QueryStatus,                                    \
    (int, char*, short*, int*, int*, int*))                                                \
  X(44, "TB_ReadShortMsg", int, QM_CALL, TB_ReadShortMsg,                                  \
    (int, char*, short*, char*, short*, int))                                              \
  X(45, "TB_SendShortMsg", int, QM_CALL, TB_SendShortMsg,                                  \
    (int, const char*, int, const char*, int))                                             \
  X(46, "TB_StartRev", int, QM_CALL, TB_StartRev, (int, const char*))                      \
  X(47, "TB_StartSend", int, QM_CALL, TB_StartSend, (int, const char*, int, const char*))  \
  X(48, "TCP_GetErrMsg", int, QM_CALL, TCP_GetErrMsg, (int, char*))                        \
  X(49, "TC_CloseConn", int, QM_CALL, TC_CloseConn, (int))                                 \
  X(50, "TC_ConnToServer", int, QM_CALL, TC_ConnToServer, (const char*, int, int))         \
  X(51, "TC_ReadMsg", int, QM_CALL, TC_ReadMsg, (int, char*, int))                         \
  X(52, "TC_SendMsg", int, QM_CALL, TC_SendMsg, (int, const char*, int))                   \
  X(53, "TC_StartDect", int, QM_CALL, TC_StartDect, (int))                                 \
  X(54, "TS_AcceptConn", int, QM_CALL, TS_AcceptConn, (int, int*, char*, short*))          \
  X(55, "TS_CloseTcpConn", int, QM_CALL, TS_CloseTcpConn, (int, int))                      \
  X(56, "TS_CloseTcpServer", int, QM_CALL, TS_CloseTcpServer, (int))                       \
  X(57, "TS_GetConnSessions", int, QM_CALL, TS_GetConnSessions, (int, char*))              \
  X(58, "TS_OpenTcpServer", int, QM_CALL, TS_OpenTcpServer, (const char*, int, int, int))  \
  X(59, "TS_ReadMsg", int, QM_CALL, TS_ReadMsg, (int, int, char*, int))                    \
  X(60, "TS_SendMsg", int, QM_CALL, TS_SendMsg, (int, int, const char*, int))              \
  X(61, "TS_StartAccept", int, QM_CALL, TS_StartAccept, (int))                             \
  X(62, "TimeDelay", void, QM_CALL, TimeDelay, (int))                                      \
  X(63, "UTF_8ToGB2312", int, QM_CALL, UTF_8ToGB2312, (char*, const char*))                \
  X(64, "WriteComm", int, QM_CALL, WriteComm, (int, const char*, int))                     \
  X(65, "WriteLpt", int, QM_CALL, WriteLpt, (int, const char*, int))                       \
  X(66, "WriteTcpClient", int, QM_CALL, WriteTcpClient, (int, const char*, int))           \
  X(67, "WriteUdpSocket", int, QM_CALL, WriteUdpSocket,                                    \
    (int, const char*, int, const char*, int))                                             \
  X(68, "tdypt_1106", char*, QM_CALL, tdypt_1106, (const char*, const char*))              \
  X(69, "tenpt_1106", char*, QM_CALL, tenpt_1106, (const char*, const char*))              \
  X(70, "tjm2_1106", char*, QM_CALL, tjm2_1106, (const char*, const char*)) \
  X(79, "GB18030ToUTF_8", int, QM_CALL, GB18030ToUTF_8, (char*, int, const char*, int)) \
  X(80, "UTF_8ToGB18030", int, QM_CALL, UTF_8ToGB18030, (char*, int, const char*, int)) \
  X(84, "ListComm", int, QM_CALL, ListComm, (char*, int)) \
  X(85, "OpenCommEx", int, QM_CALL, OpenCommEx, (const char*, int, int, int, int, int, int, int)) \
  X(86, "ReadCommEx", int, QM_CALL, ReadCommEx, (int, char*, int, int))

#if defined(_WIN32)
#define QM_TEST_GETLOCALIP_NAME "?GetLocalIP@@YGHPAD@Z"
#else
#define QM_TEST_GETLOCALIP_NAME "GetLocalIP"
#endif

namespace qmtest {

// Holds one pointer per row of the list, named after the C function and null until
// LoadLibraryUnderTest binds it. A null pointer after a successful load means that the library
// lacks that export, so a test that wants to report a missing export can check the field before
// calling it.
struct Api {
// Row 25 becomes int(QM_CDECL* GB2312ToUTF_8)(char*, const char*) = nullptr. The parameter list
// carries its own parentheses in the table, which keeps its commas from splitting the macro
// arguments. The calling convention has to be part of the pointer type: on 32-bit Windows a
// __stdcall function removes its own arguments and a __cdecl one leaves that to the caller, so a
// wrong column would shift the stack at each call.
#define QM_API_FIELD(ord, ename, R, CC, name, P) R(CC* name) P = nullptr;
  // The same list also drives the type checks and the binding in api.cc and the dll wrappers
  // below. A new row therefore adds the field, the check, the lookup and the wrapper together, and
  // none of them has to be edited by hand.
  QM_EXPORT_LIST(QM_API_FIELD)
#undef QM_API_FIELD
};

// The loaded library's exports; missing ones are null.
const Api& LoadedApi();

// Loads the library (once). False, with a message, when it cannot.
bool LoadLibraryUnderTest(std::string* error);

// One export as the library's export table shows it.
struct ExportEntry {
  // On Windows the directory's base is already added, so the value can be passed to ProcByOrdinal
  // as it is.
  int ordinal;  // 0 where the system has no ordinals
  // The exported spelling, so GetLocalIP shows decorated on Windows; empty for an export that has
  // an ordinal but no name. The text is a copy and does not depend on the image it was read from.
  // Entries come in the order of the system's own tables, not in ordinal order, so compare them
  // with the list by name or after sorting.
  std::string name;
};
// The library's export table, read from the loaded image (Windows) or from
// its dynamic symbols (Linux).
std::vector<ExportEntry> ReadExportTable();

// Whether the export table of the system has ordinals.
bool ExportsHaveOrdinals();

// The address an ordinal resolves to, or null (Windows only).
void* ProcByOrdinal(int ordinal);
// The address of an export by its exported name, or null when there is none. The library must be
// loaded first. For GetLocalIP pass QM_TEST_GETLOCALIP_NAME, since the plain name is not found on
// Windows. The result has no type: cast it to the matching Api field's type, calling convention
// included, before calling it.
void* ProcByName(const char* name);

}  // namespace qmtest

// dll::Name(args...) calls the export of that name through its pointer.
namespace dll {
// Arguments are deduced by value and converted to the real parameter types only in the inner call.
// Arrays and string literals decay to pointers as usual, but a literal 0 arrives as an int and
// will not convert to a pointer, so pass nullptr for a null one. A wrong number or type of
// arguments is reported inside this template, not at the test's own line. The pointer is read at
// each call and not checked for null, so the library must be loaded and the export bound.
// Returning a void call is valid in C++, which lets TimeDelay share this form.
#define QM_API_CALL(ord, ename, R, CC, name, P)     \
  template <typename... A>                          \
  inline R name(A... a) {                           \
    return qmtest::LoadedApi().name(a...);          \
  }
QM_EXPORT_LIST(QM_API_CALL)
#undef QM_API_CALL
}  // namespace dll

#endif  // QM_TESTS_SUPPORT_API_H_
