/* A parallel port: bytes to a printer, and what it sends back.
 * Usage: parallel PORT   (LPT1 on Windows, /dev/lp0 on Linux)
 * The device at the other end is expected to answer a line with "ACK". */
#include <stdio.h>
#include <string.h>

#include "quelmarn.h"

int main(int argc, char **argv) {
  char buffer[101]; /* ReadLpt's room: 100 bytes and a zero */
  char answer[101] = "";
  int port, n, i;

  if (argc != 2) {
    fprintf(stderr, "usage: parallel PORT\n");
    return 2;
  }
  port = OpenLpt(argv[1]);
  if (port == QM_PARALLEL_ERR_FAILED) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  n = WriteLpt(port, "PRINT\n", 6); /* within 6 + 2000 ms */
  if (n != 6) return 1;
  /* A read ends after 100 ms between bytes or 350 ms in all; 0 also
   * means that the read failed. */
  for (i = 0; i < 20 && strstr(answer, "ACK") == NULL; ++i) {
    n = ReadLpt(port, buffer);
    if (strlen(answer) + (size_t)n < sizeof answer) strcat(answer, buffer);
  }
  printf("answer: %s\n", answer);
  CloseLpt(port);
  return strstr(answer, "ACK") != NULL ? 0 : 1;
}
