/* ICMP echo. Usage: ping [HOST]   (default 127.0.0.1)
 * Exit status 0 when HOST answered, 77 when loopback does not answer
 * either (this process may not send ICMP echo), 1 otherwise. */
#include <stdio.h>

#include "quelmarn.h"

int main(int argc, char **argv) {
  const char *host = argc > 1 ? argv[1] : "127.0.0.1";
  if (Ping(host)) {
    printf("%s answers\n", host);
    return 0;
  }
  /* A name that does not resolve gives 0 as well, without waiting. */
  if (!Ping("127.0.0.1")) {
    fprintf(stderr, "no echo even from loopback: no ICMP rights (see quelmarn.h, Platforms)\n");
    return 77;
  }
  printf("%s does not answer\n", host);
  return 1;
}
