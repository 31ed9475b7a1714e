/* A host as MSVC builds one: compiled for i686-pc-windows-msvc and linked
 * with quelmarn.lib by an MSVC-compatible linker, without a C runtime. It
 * references every export (the loader must bind each by the import name
 * that quelmarn.lib gives it) and calls a few of each kind: __stdcall with
 * int, one-byte and pointer results, the one __cdecl export, and
 * GetLocalIP by both its C and its C++ symbol. Built for x64 as well,
 * where __stdcall and __cdecl are the one convention, and every export,
 * GetLocalIP too, has its plain name. */
#include "quelmarn.h"

typedef unsigned long DWORD;
__declspec(dllimport) void *__stdcall GetStdHandle(DWORD which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, DWORD size,
                                              DWORD *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) int __stdcall WSAStartup(unsigned short version, void *data);

#if !defined(_WIN64)
/* MSVC C hosts may declare GetLocalIP themselves: quelmarn.lib maps
 * _GetLocalIP@4 to the C++ export, as the MinGW import library does. (On
 * x64 the header declares it.) */
int __stdcall GetLocalIP(char *output);
#endif
/* host_cxx.cpp: GetLocalIP as the header declares it to MSVC C++ hosts. */
int cxx_get_local_ip(char *output);

#include "export_count.h"

#define QM_EXPORT(name) (const void *)&name,
static const void *const every_export[] = {
#include "all_exports.inc"
};
#undef QM_EXPORT

static int failures;
static char wsa_data[512];
static char buffer[2048];
static char other[64];

static DWORD length(const char *s) {
  DWORD n = 0;
  while (s[n] != '\0') ++n;
  return n;
}
static int same(const char *a, const char *b) {
  DWORD i = 0;
  for (; a[i] != '\0' || b[i] != '\0'; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}
static void say(const char *s) {
  DWORD written;
  WriteFile(GetStdHandle((DWORD)-11), s, length(s), &written, 0);
}
static void expect(int ok, const char *what) {
  say(ok ? "ok   " : "FAIL ");
  say(what);
  say("\n");
  if (!ok) ++failures;
}

int qm_main(void) {
  DWORD i;
  int all_bound = 1;
  for (i = 0; i < sizeof every_export / sizeof every_export[0]; ++i) {
    if (every_export[i] == 0) all_bound = 0;
  }
#if defined(_WIN64)
  /* x64: GetLocalIP is one of the plain names. */
  expect(all_bound && QM_PLAIN_EXPORTS >= 70,
         "every export of the module definition referenced by its plain name");
#else
  /* The 69 original plain names at least: a shorter module definition
   * lost some. */
  expect(all_bound && QM_PLAIN_EXPORTS >= 69,
         "every export of the module definition referenced by its C symbol, and GetLocalIP");
#endif

  expect(Encrypt("12345678", buffer, "") == 1 &&
             same(buffer, "\x01\x01\xD8\xCE\x8B\x70\x15\x13\x22\x15"),
         "Encrypt: a one-byte result and the known cipher text");
  expect(Decrypt(buffer, other, "") == 1 && same(other, "12345678"), "Decrypt gives it back");
  expect(same(tenpt_1106("Hello", "key"), "416527744D"), "tenpt_1106: a library-owned text");

  /* __cdecl: the caller removes the arguments; a mismatch would move the
   * stack by 8 bytes a call. */
  for (i = 0; i < 10000; ++i) {
    if (GB2312ToUTF_8(buffer, "\xC4\xE3\xBA\xC3") <= 0) break;
  }
  expect(i == 10000 && same(buffer, "\xE4\xBD\xA0\xE5\xA5\xBD"),
         "GB2312ToUTF_8, __cdecl, 10000 calls");
  expect(UTF_8ToGB2312(other, buffer) > 0 && same(other, "\xC4\xE3\xBA\xC3"), "UTF_8ToGB2312");
  expect(GB18030ToUTF_8(other, sizeof other, "\x95\x34\xB2\x35\xA1\xA4", QM_TEXT_REFUSE_INVALID) ==
                 6 &&
             same(other, "\xF0\xA0\xAE\xB7\xC2\xB7"),
         "GB18030ToUTF_8, __stdcall with four arguments");
  expect(UTF_8ToGB18030(buffer, 4, other, QM_TEXT_REFUSE_INVALID) == QM_TEXT_ERR_OUTPUT_TOO_SMALL,
         "UTF_8ToGB18030 refuses a buffer too small");

  expect(TB_GetErrMsg(-25, buffer) == 1 && buffer[0] != '\0', "TB_GetErrMsg(-25) has a text");
  TimeDelay(1);
  expect(OpenUdpSocket("127.0.0.1", 0, 0) == -1, "OpenUdpSocket refuses port 0");

  expect(WSAStartup(0x0202, wsa_data) == 0, "WSAStartup");
  buffer[0] = other[0] = '\0';
  expect(GetLocalIP(buffer) == 0 && buffer[0] != '\0', "GetLocalIP through its C symbol");
  expect(cxx_get_local_ip(other) == 0 && same(buffer, other),
         "GetLocalIP through its C++ name gives the same address");

  say(failures == 0 ? "all ok\n" : "FAILED\n");
  ExitProcess(failures == 0 ? 0 : 1);
  return 0;
}
