/* Loads the released quelmarn.dll as a host that binds at run time does:
 * every export of the module definition is found by name and by ordinal,
 * both giving the same address; the export table holds exactly those; and
 * calls through ordinals work, for each kind of result and both calling
 * conventions.
 * Usage: ordinal_host PATH\quelmarn.dll */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "quelmarn.h"

/* One row of exports.inc: an ordinal and the exported name that must resolve to the same address. */
struct Export {
  int ordinal;
  const char *name;
};
static const struct Export exports[] = {
#include "exports.inc"
};
enum { kExports = sizeof exports / sizeof exports[0] };

static int failures;
/* Records a result without stopping, so later checks still run. Conditions that call through a
   looked-up pointer must therefore test it for null first. */
static void expect(int ok, const char *what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

/* GetProcAddress takes a pointer argument whose high bits are zero as an ordinal in the low word,
   not as a string. */
static FARPROC by_ordinal(HMODULE dll, int ordinal) {
  return GetProcAddress(dll, (LPCSTR)MAKEINTRESOURCEA(ordinal));
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == NULL) {
    printf("FAIL LoadLibrary(%s): error %lu\n", argv[1], GetLastError());
    return 1;
  }

  int bound = 0;
  for (int i = 0; i < kExports; ++i) {
    FARPROC named = GetProcAddress(dll, exports[i].name);
    FARPROC numbered = by_ordinal(dll, exports[i].ordinal);
    if (named == NULL || named != numbered) {
      printf("FAIL %s @%d: by name %p, by ordinal %p\n", exports[i].name, exports[i].ordinal,
             (void *)named, (void *)numbered);
      ++failures;
    } else {
      ++bound;
    }
  }
  char line[80];
  snprintf(line, sizeof line, "%d of %d exports by name and by ordinal", bound, kExports);
  /* x64: also GetLocalIP's second name, a row of its own. */
  expect(bound == kExports && kExports >= 70, line);
  int highest = 0;
  for (int i = 0; i < kExports; ++i) {
    if (exports[i].ordinal > highest) highest = exports[i].ordinal;
  }

  /* The export table itself: ordinals 1 up to the highest, one name for
   * each export of the module definition. */
  const BYTE *base = (const BYTE *)dll;
  const IMAGE_NT_HEADERS *nt =
      (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const IMAGE_EXPORT_DIRECTORY *table =
      (const IMAGE_EXPORT_DIRECTORY *)(base + dir->VirtualAddress);
  expect(table->Base == 1 && (int)table->NumberOfFunctions == highest &&
             (int)table->NumberOfNames == kExports,
         "the export table: ordinals from 1, a name for each export");
#if defined(_WIN64)
  expect(by_ordinal(dll, highest + 1) == NULL &&
             GetProcAddress(dll, "GetLocalIP") == by_ordinal(dll, 27),
         "no ordinal past the highest; the plain GetLocalIP is ordinal 27");
#else
  expect(by_ordinal(dll, highest + 1) == NULL && GetProcAddress(dll, "GetLocalIP") == NULL,
         "no ordinal past the highest, no plain GetLocalIP");
#endif

  typedef QM_BOOL(__stdcall * EncryptFn)(const char *, char *, const char *);
  typedef char *(__stdcall * CipherFn)(const char *, const char *);
  typedef int(__cdecl * ConvertFn)(char *, const char *);
  typedef int(__stdcall * TextFn)(int, char *);
  typedef int(__stdcall * IpFn)(char *);
  char out[64];
  memset(out, 0, sizeof out);
  EncryptFn encrypt = (EncryptFn)(void (*)(void))by_ordinal(dll, 7);
  expect(encrypt != NULL && encrypt("12345678", out, "") &&
             memcmp(out, "\x01\x01\xD8\xCE\x8B\x70\x15\x13\x22\x15", 11) == 0,
         "Encrypt (@7): the known cipher text");
  CipherFn tenpt = (CipherFn)(void (*)(void))by_ordinal(dll, 69);
  expect(tenpt != NULL && strcmp(tenpt("Hello", "key"), "416527744D") == 0,
         "tenpt_1106 (@69): the known hex text");
  ConvertFn to_utf8 = (ConvertFn)(void (*)(void))by_ordinal(dll, 25);
  int ok = to_utf8 != NULL;
  for (int i = 0; ok && i < 10000; ++i) ok = to_utf8(out, "\xC4\xE3\xBA\xC3") > 0;
  expect(ok && strcmp(out, "\xE4\xBD\xA0\xE5\xA5\xBD") == 0,
         "GB2312ToUTF_8 (@25, __cdecl), 10000 calls");
  TextFn tb_text = (TextFn)(void (*)(void))by_ordinal(dll, 40);
  expect(tb_text != NULL && tb_text(-25, out) == 1 && out[0] != '\0', "TB_GetErrMsg (@40)");
  IpFn local_ip = (IpFn)(void (*)(void))by_ordinal(dll, 27);
  expect(local_ip != NULL &&
             local_ip == (IpFn)(void (*)(void))GetProcAddress(dll, QM_GETLOCALIP_EXPORT_NAME),
         "GetLocalIP (@27) is " QM_GETLOCALIP_EXPORT_NAME);

  FreeLibrary(dll);
  printf(failures == 0 ? "all ok\n" : "FAILED\n");
  return failures == 0 ? 0 : 1;
}
