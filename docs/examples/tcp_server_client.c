/* The TCP message server (TS_) and client (TC_) on loopback, in one
 * program: the server's accept thread takes the connection, the host
 * collects it with TS_AcceptConn, and bytes go both ways.
 * Usage: tcp_server_client PORT
 * Exit status 77 when this process may not send ICMP echo: the server's
 * detection thread would then drop every peer (see Ping). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quelmarn.h"

/* Reads until `want` bytes came or about two seconds passed. */
static int read_server(int server, int connection, char *buffer, int want) {
  int got = 0, i, n;
  for (i = 0; i < 200 && got < want; ++i) {
    n = TS_ReadMsg(server, connection, buffer + got, want - got + 1);
    if (n < 0) return n;
    if (n == 0) TimeDelay(10);
    got += n;
  }
  return got;
}

int main(int argc, char **argv) {
  char peer[16], list[34 * 4 + 1], reply[64];
  short peer_port = 0;
  int port, server, client, connection = 0, i, n;

  if (argc != 2) {
    fprintf(stderr, "usage: tcp_server_client PORT\n");
    return 2;
  }
  if (!Ping("127.0.0.1")) {
    fprintf(stderr, "no ICMP echo from this process: the server would drop every peer\n");
    return 77;
  }
  port = atoi(argv[1]);
  /* Reads wait at most 1000 microseconds for data. */
  server = TS_OpenTcpServer("127.0.0.1", port, 5, 1000);
  if (server <= 0) {
    fprintf(stderr, "TS_OpenTcpServer: %d\n", server);
    return 1;
  }
  TS_StartAccept(server);
  client = TC_ConnToServer("127.0.0.1", port, 1000);
  if (client <= 0) {
    fprintf(stderr, "TC_ConnToServer: %d\n", client);
    return 1;
  }
  TC_StartDect(client); /* close the link if the server's host stops answering */

  /* The accept thread looks about once a second. */
  for (i = 0; i < 300 && TS_AcceptConn(server, &connection, peer, &peer_port) != 1; ++i)
    TimeDelay(10);
  if (connection == 0) {
    fprintf(stderr, "no connection reported\n");
    return 1;
  }
  TS_GetConnSessions(server, list);
  printf("connections:\n%s", list);

  /* No framing: a read returns what has arrived. The probe byte that goes
   * ahead of each message is urgent data, which a read does not see. */
  if (TC_SendMsg(client, "ping", 4) != 4) return 1;
  memset(reply, 0, sizeof reply);
  n = read_server(server, connection, reply, 4);
  printf("server read %d bytes: %s\n", n, reply);
  if (n != 4 || strcmp(reply, "ping") != 0) return 1;

  if (TS_SendMsg(server, connection, "pong", 4) != 4) return 1;
  memset(reply, 0, sizeof reply);
  for (i = 0, n = 0; i < 200 && n == 0; ++i) {
    n = TC_ReadMsg(client, reply, (int)sizeof reply);
    if (n == 0) TimeDelay(10);
  }
  printf("client read %d bytes: %s\n", n, reply);
  if (n != 4 || strcmp(reply, "pong") != 0) return 1;

  TC_CloseConn(client);
  /* The server learns of the close at its next read. */
  for (i = 0; i < 200; ++i) {
    n = TS_ReadMsg(server, connection, reply, (int)sizeof reply);
    if (n != 0) break;
    TimeDelay(10);
  }
  printf("after the client closed, the server's read gives %d\n", n);
  TS_CloseTcpServer(server);
  return n == QM_TCP_ERR_CONNECTION_BROKEN ? 0 : 1;
}
