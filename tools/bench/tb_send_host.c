/* The anchor of qm's file send: a C host as small as one is written, which
 * sends one file on a datagram channel and reads the status every
 * millisecond until the transfer ends.
 *
 *   qm_tb_send_host LOCAL_PORT PEER_HOST PEER_PORT FILE
 *
 * Exits 0 when the transfer ended in 78. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "quelmarn.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: qm_tb_send_host LOCAL_PORT PEER_HOST PEER_PORT FILE\n");
    return 2;
  }
  int s = TB_OpenSocket("127.0.0.1", atoi(argv[1]), 8000, 3, 1000, 32, "ansi");
  if (s <= 0) {
    fprintf(stderr, "TB_OpenSocket: %d\n", s);
    return 1;
  }
  int rc = TB_StartSend(s, argv[2], atoi(argv[3]), argv[4]);
  if (rc != 1) {
    fprintf(stderr, "TB_StartSend: %d\n", rc);
    return 1;
  }
  const struct timespec pause = {0, 1000000};
  int state = 71;
  for (;;) {
    char peer[32];
    short port = 0;
    int percent = 0, elapsed = 0;
    TB_QueryStatus(s, peer, &port, &percent, &state, &elapsed);
    if (state != 71 && state != 79) break;
    nanosleep(&pause, NULL);
  }
  TB_CloseSocket(s);
  return state == 78 ? 0 : 1;
}
