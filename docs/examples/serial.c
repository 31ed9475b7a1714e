/* A serial port: a command out, its answer back.
 * Usage: serial PORT   (COM3 or COM12 on Windows, /dev/ttyUSB0 on Linux)
 * The device at the other end is expected to answer "AT" CR with "OK" CR LF,
 * as a modem does. */
#include <stdio.h>
#include <string.h>

#include "quelmarn.h"

int main(int argc, char **argv) {
  char buffer[1025]; /* ReadComm's room: 1024 bytes and a zero */
  char answer[64] = "";
  int port, n, i;

  if (argc != 2) {
    fprintf(stderr, "usage: serial PORT\n");
    return 2;
  }
  port = OpenComm(argv[1], 9600); /* 8 data bits, no parity, one stop bit */
  if (port == QM_SERIAL_ERR_FAILED) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  /* A write first discards what arrived and was not read. */
  if (WriteComm(port, "AT\r", 3) != 3) return 1;
  /* Each read ends 1 ms after the last byte, or after about two seconds. */
  for (i = 0; i < 5 && strstr(answer, "\r\n") == NULL; ++i) {
    n = ReadComm(port, buffer);
    if (n < 0) return 1;
    if (strlen(answer) + (size_t)n < sizeof answer) strcat(answer, buffer);
  }
  printf("answer: %s", answer);
  CloseComm(port);
  return strcmp(answer, "OK\r\n") == 0 ? 0 : 1;
}
