/* GB2312 and UTF-8. GB2312ToUTF_8 is the one __cdecl function. */
#include <stdio.h>
#include <string.h>

#include "quelmarn.h"

int main(void) {
  /* "中文" in GB2312, then an ASCII tail. */
  const char gb[] = "\xd6\xd0\xce\xc4 text";
  char utf8[sizeof gb * 3 / 2 + 4]; /* 1.5 times the input, plus 4 */
  char back[sizeof utf8 + 1];       /* the input length plus 1 */
  int n, m, i;

  n = GB2312ToUTF_8(utf8, gb);
  printf("UTF-8 (%d bytes):", n);
  for (i = 0; i < n; ++i) printf(" %02X", (unsigned char)utf8[i]);
  printf("\n");
  if (n != 11 || memcmp(utf8, "\xe4\xb8\xad\xe6\x96\x87 text", 11) != 0) return 1;

  m = UTF_8ToGB2312(back, utf8);
  printf("back to GB2312: %d bytes\n", m);
  return m == (int)strlen(gb) && strcmp(back, gb) == 0 ? 0 : 1;
}
