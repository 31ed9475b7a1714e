/* The plain TCP client: a bare connected socket. Its server here is a TS_
 * server of the library, in the same program.
 * Usage: plain_tcp PORT
 * Exit status 77 when this process may not send ICMP echo (the server's
 * detection thread would drop the client). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quelmarn.h"

int main(int argc, char **argv) {
  static char buffer[8193]; /* ReadTcpClient's room */
  char peer[16];
  short peer_port = 0;
  int port, server, socket_handle, connection = 0, i, n;

  if (argc != 2) {
    fprintf(stderr, "usage: plain_tcp PORT\n");
    return 2;
  }
  if (!Ping("127.0.0.1")) {
    fprintf(stderr, "no ICMP echo from this process: the server would drop its peer\n");
    return 77;
  }
  port = atoi(argv[1]);
  server = TS_OpenTcpServer("127.0.0.1", port, 5, 1000);
  if (server <= 0 || TS_StartAccept(server) != 1) return 1;

  /* Sends and receives on the socket wait at most 2000 ms. */
  socket_handle = ConnectToServer("127.0.0.1", port, 2000);
  if (socket_handle <= 0) {
    fprintf(stderr, "ConnectToServer: %d\n", socket_handle);
    return 1;
  }
  for (i = 0; i < 300 && TS_AcceptConn(server, &connection, peer, &peer_port) != 1; ++i)
    TimeDelay(10);
  if (connection == 0) return 1;

  /* An urgent byte goes ahead of the data; the server does not see it. */
  if (WriteTcpClient(socket_handle, "request", 7) != 7) return 1;
  for (i = 0, n = 0; i < 200 && n == 0; ++i) {
    n = TS_ReadMsg(server, connection, buffer, 64);
    if (n == 0) TimeDelay(10);
  }
  printf("the server read %d bytes\n", n);
  if (n != 7 || memcmp(buffer, "request", 7) != 0) return 1;

  TS_SendMsg(server, connection, "answer", 6);
  /* ReadTcpClient waits only 100 microseconds: poll. */
  for (i = 0, n = 0; i < 200 && n == 0; ++i) {
    n = ReadTcpClient(socket_handle, buffer);
    if (n == 0) TimeDelay(10);
  }
  /* A zero byte is written at buffer[8192], not after the data. */
  printf("the client read %d bytes: %.*s\n", n, n > 0 ? n : 0, buffer);
  if (n != 6 || memcmp(buffer, "answer", 6) != 0) return 1;

  if (WriteTcpClient(socket_handle, buffer, 8193) != QM_PLAIN_WRITE_ERR_BAD_LENGTH) return 1;
  CloseTcpSocket(socket_handle);
  TS_CloseTcpServer(server);
  return 0;
}
