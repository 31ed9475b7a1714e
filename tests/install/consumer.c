#include <stdio.h>
#include <string.h>

#include <quelmarn.h>

int main(void) {
  /* The header's version is the one the package says it is. */
  if (strcmp(QUELMARN_VERSION_STRING, EXPECTED_VERSION) != 0) {
    printf("header version %s, package version %s\n", QUELMARN_VERSION_STRING, EXPECTED_VERSION);
    return 2;
  }
  /* Port 0 is refused before anything else happens. */
  int rc = OpenUdpSocket("127.0.0.1", 0, 0);
  printf("quelmarn %s: OpenUdpSocket(port 0) = %d\n", QUELMARN_VERSION_STRING, rc);
  return rc == -1 ? 0 : 1;
}
