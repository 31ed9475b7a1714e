/* Reads back the version resource of a binary as a Windows host does
 * (GetFileVersionInfo) and compares it with what the build put there.
 * Usage: version_resource FILE VERSION DESCRIPTION HOLDER
 * VERSION is "major.minor.patch"; HOLDER the copyright holder, which is the
 * CompanyName and is named, with the licence, in LegalCopyright. Exit
 * status 0 when everything matches. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Compares the fixed block and the strings of a file's version resource with the command line.
   Loading the resource and finding the fixed block come first, and a failure there ends the run,
   since the later checks need both. From then on a mismatch is printed and added to this counter,
   so that one run reports them all; main turns a nonzero count into exit status 1. Status 2 means
   unusable arguments. */
static int failures;

/* Looks up one string by its key and compares it exactly, including case. A missing string and a
   different one are reported apart, and each counts as one failure. */
static void expect_text(void *info, const char *key, const char *expected) {
  char path[128];
  char *value = NULL;
  UINT length = 0;
  /* The language and code page are part of the path, so a string stored under another pair is
     reported as missing. */
  snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", key);
  /* The value points into the resource buffer; it is not freed here and is valid until main
     releases that buffer. */
  if (!VerQueryValueA(info, path, (void **)&value, &length) || value == NULL) {
    printf("FAIL %s: missing\n", key);
    ++failures;
  } else if (strcmp(value, expected) != 0) {
    printf("FAIL %s: \"%s\", expected \"%s\"\n", key, value, expected);
    ++failures;
  } else {
    printf("ok   %s: %s\n", key, value);
  }
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: version_resource FILE VERSION DESCRIPTION HOLDER\n");
    return 2;
  }
  const char *file = argv[1];
  unsigned major = 0, minor = 0, patch = 0;
  /* All three numbers are required: "1.2" converts just two and ends with status 2. */
  if (sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) return 2;

  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &handle);
  if (size == 0) {
    printf("FAIL no version resource in %s (error %lu)\n", file, GetLastError());
    return 1;
  }
  void *info = malloc(size);
  if (info == NULL || !GetFileVersionInfoA(file, 0, size, info)) {
    printf("FAIL cannot read the version resource of %s\n", file);
    return 1;
  }

  VS_FIXEDFILEINFO *fixed = NULL;
  UINT length = 0;
  /* The path "\\" selects the fixed block. Its length and signature are checked before any version
     field is read. */
  if (!VerQueryValueA(info, "\\", (void **)&fixed, &length) || length < sizeof *fixed ||
      fixed->dwSignature != 0xFEEF04BD) {
    printf("FAIL no fixed file information\n");
    return 1;
  }
  /* Each half packs two 16-bit numbers, the first in the high word. Version 1.2.3 gives 0x00010002
     and 0x00030000, with the fourth number 0. */
  DWORD ms = (major << 16) | minor, ls = patch << 16;
  if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls ||
      fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls) {
    printf("FAIL fixed versions %lu.%lu.%lu.%lu / %lu.%lu.%lu.%lu, expected %s.0\n",
           fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
           fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF,
           fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF,
           fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xFFFF, argv[2]);
    ++failures;
  } else {
    printf("ok   fixed file and product version %s.0\n", argv[2]);
  }
  const char *base = strrchr(file, '\\');
  const char *slash = strrchr(file, '/');
  /* Takes whichever separator comes last, as a path may mix both kinds: "out/bin\\x.dll" and
     "out\\bin/x.dll" both give "x.dll". Without any separator the whole argument is the name. */
  if (slash != NULL && (base == NULL || slash > base)) base = slash;
  base = base != NULL ? base + 1 : file;
  DWORD expected_type = _stricmp(base + strlen(base) - 4, ".dll") == 0 ? VFT_DLL : VFT_APP;
  if (fixed->dwFileType != expected_type) {
    printf("FAIL file type %lu, expected %lu\n", fixed->dwFileType, expected_type);
    ++failures;
  }

  expect_text(info, "FileVersion", argv[2]);
  expect_text(info, "ProductVersion", argv[2]);
  expect_text(info, "FileDescription", argv[3]);
  expect_text(info, "ProductName", "quelmarn");
  /* The expected name is taken from the path given, so a renamed copy of the binary fails here. */
  expect_text(info, "OriginalFilename", base);
  expect_text(info, "CompanyName", argv[4]);
  char *copyright = NULL;
  if (!VerQueryValueA(info, "\\StringFileInfo\\040904B0\\LegalCopyright", (void **)&copyright,
                      &length) ||
      copyright == NULL || strstr(copyright, argv[4]) == NULL || strstr(copyright, "MIT") == NULL ||
      strncmp(copyright, "Copyright", 9) != 0) {
    printf("FAIL LegalCopyright: \"%s\", expected the holder and the MIT licence\n",
           copyright != NULL ? copyright : "(missing)");
    ++failures;
  } else {
    printf("ok   LegalCopyright: %s\n", copyright);
  }
  /* Released last because the fixed block and the strings printed above all lie inside this
     buffer. */
  free(info);
  return failures == 0 ? 0 : 1;
}
