/* The machine's identity: processor, addresses, adapters, disk; and the two
 * utilities. Every query reports failures through its result; none of them
 * is fatal here.
 *
 * Build (it calls WSAStartup itself, so Windows hosts also link ws2_32):
 *   cc host_identity.c $(pkg-config --cflags --libs quelmarn)
 *   x86_64-w64-mingw32-gcc host_identity.c -I include -L x64/lib -lquelmarn -lws2_32
 *   cl /I include host_identity.c x64\lib\quelmarn.lib ws2_32.lib */
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <winsock2.h> /* the host name needs the socket library on Windows */
#endif

#include "quelmarn.h"

int main(void) {
  char cpu[25], address[16], addresses[10000], serial[21];
  static char macs[18 * 64]; /* 18 bytes per adapter */
  int n;

  /* GetCPUID and GetLocalMac write no terminator: clear the buffers. */
  memset(cpu, 0, sizeof cpu);
  GetCPUID(cpu);
  printf("processor: %s\n", cpu);
  if (strlen(cpu) != 24) return 1;

#if defined(_WIN32)
  {
    /* The library's opening calls start it too; a host that asks for the
     * addresses first starts it itself. */
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 0), &wsa);
  }
#endif
  n = GetLocalIP(address);
  if (n == 0)
    printf("first address: %s\n", address);
  else
    printf("GetLocalIP: %d\n", n);
  n = GetLocalIPAddress(addresses);
  if (n > 0)
    printf("%d addresses: %s\n", n, addresses);
  else
    printf("GetLocalIPAddress: %d\n", n);

  memset(macs, 0, sizeof macs);
  n = GetLocalMac(macs);
  printf("%d adapter addresses: %s\n", n, macs);

  memset(serial, 0, sizeof serial);
  n = GetLocalSerialID(0, serial);
  if (n == 1)
    printf("disk 0: %s\n", serial);
  else
    printf("GetLocalSerialID: %d (e.g. no such drive or no rights)\n", n);

  TimeDelay(10);
  printf("beep: %d\n", ErrBeep(880, 50));
  return 0;
}
