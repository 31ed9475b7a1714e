/* Plain UDP sockets: two sockets on loopback, one datagram each way.
 * Usage: udp PORT   (uses PORT and PORT + 1 on 127.0.0.1) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quelmarn.h"

int main(int argc, char **argv) {
  static char data[40961]; /* ReadUdpSocket's room: 40960 bytes and a zero */
  char sender[16];
  short sender_port = 0;
  int port, a, b, n;

  if (argc != 2) {
    fprintf(stderr, "usage: udp PORT\n");
    return 2;
  }
  port = atoi(argv[1]);
  /* Sends and receives on each socket wait at most 1000 ms. */
  a = OpenUdpSocket("127.0.0.1", port, 1000);
  b = OpenUdpSocket("127.0.0.1", port + 1, 1000);
  if (a <= 0 || b <= 0) {
    fprintf(stderr, "OpenUdpSocket: %d, %d\n", a, b);
    return 1;
  }

  n = WriteUdpSocket(a, "127.0.0.1", port + 1, "hello", 5);
  if (n != 5) {
    fprintf(stderr, "WriteUdpSocket: %d\n", n);
    return 1;
  }
  n = ReadUdpSocket(b, sender, &sender_port, data);
  if (n != 5 || strcmp(data, "hello") != 0) {
    fprintf(stderr, "ReadUdpSocket: %d\n", n);
    return 1;
  }
  /* Ports travel as short: read them as unsigned. */
  printf("received \"%s\" from %s:%u\n", data, sender, (unsigned)(unsigned short)sender_port);

  /* Nothing more is waiting: the read returns 0 after the time-out. */
  n = ReadUdpSocket(b, sender, &sender_port, data);
  printf("a read with nothing queued returns %d\n", n);

  /* A code of this family, with its meaning in include/quelmarn.h. */
  if (WriteUdpSocket(a, "127.0.0.1", 0, "x", 1) != QM_UDP_WRITE_ERR_PORT_ZERO) return 1;

  CloseUdpSocket(a);
  CloseUdpSocket(b);
  return n == 0 ? 0 : 1;
}
