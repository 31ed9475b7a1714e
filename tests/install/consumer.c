#include <stdio.h>

#include <quelmarn.h>

int main(void) {
  /* Port 0 is refused before anything else happens. */
  int rc = OpenUdpSocket("127.0.0.1", 0, 0);
  printf("OpenUdpSocket(port 0) = %d\n", rc);
  return rc == -1 ? 0 : 1;
}
