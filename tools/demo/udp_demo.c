/* Two UDP sockets of the library on loopback exchange a few datagrams. */
#include <stdio.h>
#include <string.h>

#include "quelmarn.h"

/* Static storage keeps a buffer of this size off the stack; both sockets read into it in turn. */
static char received[40961];

/* One thread plays both ends in lock step: A sends, B reads, B answers the address its read
   reported, A reads the answer. */
int main(void) {
  const char *host = "127.0.0.1";
  int a = OpenUdpSocket(host, 27001, 500);
  int b = OpenUdpSocket(host, 27002, 500);
  if (a <= 0 || b <= 0) {
    printf("OpenUdpSocket failed: %d %d\n", a, b);
    return 1;
  }
  printf("socket A %d on %s:27001, socket B %d on %s:27002\n", a, host, b, host);
  const char *messages[] = {"hello from A", "a second datagram", "and a third"};
  int ok = 1;
  for (int i = 0; i < 3; ++i) {
    int sent = WriteUdpSocket(a, host, 27002, messages[i], (int)strlen(messages[i]));
    char sender[16];
    /* The port comes back in a signed short, so 40000 would read as -25536; the casts through
       unsigned short below restore it. */
    short port = 0;
    int got = ReadUdpSocket(b, sender, &port, received);
    printf("A -> B: sent %d bytes, B read %d bytes from %s:%u: \"%s\"\n", sent, got, sender,
           (unsigned)(unsigned short)port, got > 0 ? received : "");
    /* A mismatch clears ok without leaving the loop, so the later rounds still run and print. */
    if (got != sent || strcmp(received, messages[i]) != 0) ok = 0;
    /* B answers each datagram to its sender. */
    WriteUdpSocket(b, sender, (unsigned short)port, "ack", 3);
    got = ReadUdpSocket(a, sender, &port, received);
    printf("B -> A: \"%s\" from %s:%u\n", got > 0 ? received : "", sender,
           (unsigned)(unsigned short)port);
    if (got != 3) ok = 0;
  }
  CloseUdpSocket(a);
  CloseUdpSocket(b);
  printf("%s\n", ok ? "all datagrams arrived" : "some datagrams were lost");
  return ok ? 0 : 1;
}
