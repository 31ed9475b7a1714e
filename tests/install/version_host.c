/* Built against the source tree's include/ alone, as a host that never
 * installs the library would be: the version macros are there and agree
 * with each other and with the version the build was given (argv[1]). */
#include <stdio.h>
#include <string.h>

#include "quelmarn.h"

int main(int argc, char **argv) {
  char parts[32];
  snprintf(parts, sizeof parts, "%d.%d.%d", QUELMARN_VERSION_MAJOR, QUELMARN_VERSION_MINOR,
           QUELMARN_VERSION_PATCH);
  long number =
      ((long)QUELMARN_VERSION_MAJOR << 16) | (QUELMARN_VERSION_MINOR << 8) | QUELMARN_VERSION_PATCH;
  printf("QUELMARN_VERSION_STRING %s, parts %s, number 0x%lx\n", QUELMARN_VERSION_STRING, parts,
         (long)QUELMARN_VERSION_NUMBER);
  if (argc != 2) return 2;
  if (strcmp(QUELMARN_VERSION_STRING, argv[1]) != 0 || strcmp(parts, argv[1]) != 0) return 1;
  return QUELMARN_VERSION_NUMBER == number ? 0 : 1;
}
