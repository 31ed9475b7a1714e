/* Text conversion. GB2312ToUTF_8 and UTF_8ToGB2312 write the original
 * library's form, for its peers and data; GB18030ToUTF_8 and UTF_8ToGB18030
 * give standard UTF-8 and take all of Unicode, for everything else
 * (docs/text.md). GB2312ToUTF_8 is the one __cdecl function. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quelmarn.h"

static void show(const char *what, const char *bytes, int n) {
  int i;
  printf("%s (%d bytes):", what, n);
  for (i = 0; i < n; ++i) printf(" %02X", (unsigned char)bytes[i]);
  printf("\n");
}

int main(void) {
  /* "中文" in GB2312, then an ASCII tail. */
  const char gb[] = "\xd6\xd0\xce\xc4 text";
  char utf8[sizeof gb * 3 / 2 + 4]; /* 1.5 times the input, plus 4 */
  char back[sizeof utf8 + 1];       /* the input length plus 1 */
  /* U+20BB7, then the middle dot, in GB18030. */
  const char name[] = "\x95\x34\xb2\x35\xa1\xa4";
  char *standard;
  int n, m;

  n = GB2312ToUTF_8(utf8, gb);
  show("UTF-8", utf8, n);
  if (n != 11 || memcmp(utf8, "\xe4\xb8\xad\xe6\x96\x87 text", 11) != 0) return 1;
  m = UTF_8ToGB2312(back, utf8);
  printf("back to GB2312: %d bytes\n", m);
  if (m != (int)strlen(gb) || strcmp(back, gb) != 0) return 1;

  /* The size first (a null output), then a buffer of that plus 1. */
  n = GB18030ToUTF_8(NULL, 0, name, QM_TEXT_REFUSE_INVALID);
  if (n < 0) return 1;
  standard = malloc((size_t)n + 1);
  if (standard == NULL) return 1;
  n = GB18030ToUTF_8(standard, n + 1, name, QM_TEXT_REFUSE_INVALID);
  show("standard UTF-8", standard, n);
  m = n == 6 && memcmp(standard, "\xf0\xa0\xae\xb7\xc2\xb7", 6) == 0 ? 0 : 1;
  if (m == 0) {
    n = UTF_8ToGB18030(back, (int)sizeof back, standard, QM_TEXT_REFUSE_INVALID);
    printf("back to GB18030: %d bytes\n", n);
    m = n == 6 && strcmp(back, name) == 0 ? 0 : 1;
  }
  free(standard);
  return m;
}
