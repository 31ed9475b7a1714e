/* A plain C host that links to quelmarn through its import library, as a
 * host built with GCC does: every call below must bind to the export of its
 * name at load time. */
#include <stdio.h>
#include <string.h>

#include "quelmarn.h"

int main(void) {
  char addr[16];
  short port = 0;
  static char data[40961];
  int a = OpenUdpSocket("127.0.0.1", 23456, 200);
  int b = OpenUdpSocket("127.0.0.1", 23457, 200);
  if (a <= 0 || b <= 0) {
    printf("open failed: %d %d\n", a, b);
    return 1;
  }
  if (WriteUdpSocket(a, "127.0.0.1", 23457, "ping", 4) != 4) return 2;
  if (ReadUdpSocket(b, addr, &port, data) != 4 || strcmp(data, "ping") != 0) return 3;
  /* GetLocalIP binds through the import library to its decorated export. */
  char local[16] = "";
  if (GetLocalIP(local) != 0 || local[0] == '\0') return 5;
  if (CloseUdpSocket(a) != 1 || CloseUdpSocket(b) != 1) return 4;
  printf("ok\n");
  return 0;
}
