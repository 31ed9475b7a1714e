/* Datagram channels: a file from one channel to another, followed with
 * TB_QueryStatus. Both channels are in this program: the transfers run in
 * the library's worker threads.
 * Usage: datagram_file PORT DIR   (PORT and PORT + 1; DIR is a scratch folder) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quelmarn.h"

static int busy(int state) {
  return state == QM_TB_STATE_TRANSFERRING || state == QM_TB_STATE_READY;
}

int main(int argc, char **argv) {
  char source[512], target[512], peer[16];
  short peer_port;
  int port, sender, receiver, i, percent, elapsed;
  int sender_state = QM_TB_STATE_TRANSFERRING, receiver_state = QM_TB_STATE_READY, state;
  FILE *f;

  if (argc != 3) {
    fprintf(stderr, "usage: datagram_file PORT DIR\n");
    return 2;
  }
  port = atoi(argv[1]);
  sprintf(source, "%.400s/source.bin", argv[2]);
  sprintf(target, "%.400s/target.bin", argv[2]);
  f = fopen(source, "wb");
  if (f == NULL) return 1;
  for (i = 0; i < 100000; ++i) fputc(i * 31 % 251, f);
  fclose(f);

  sender = TB_OpenSocket("127.0.0.1", port, 8000, 2, 1000, 32, "ansi");
  receiver = TB_OpenSocket("127.0.0.1", port + 1, 8000, 2, 1000, 32, "ansi");
  if (sender <= 0 || receiver <= 0) return 1;

  /* The receiver first: it waits for the sender's description. */
  if (TB_StartRev(receiver, target) != 1) return 1;
  if (TB_StartSend(sender, "127.0.0.1", port + 1, source) != 1) return 1;

  /* A final state is reported once, and the channel is idle afterwards:
   * keep the first one each side reports. */
  for (i = 0; i < 3000 && (busy(sender_state) || busy(receiver_state)); ++i) {
    TimeDelay(10);
    if (busy(sender_state)) {
      TB_QueryStatus(sender, peer, &peer_port, &percent, &state, &elapsed);
      sender_state = state;
    }
    if (busy(receiver_state)) {
      TB_QueryStatus(receiver, peer, &peer_port, &percent, &state, &elapsed);
      receiver_state = state;
      if (!busy(state)) printf("received %d%% in %d ms from %s\n", percent, elapsed, peer);
    }
  }
  printf("sender %d, receiver %d (%d is success)\n", sender_state, receiver_state,
         QM_TB_STATE_SUCCEEDED);
  TB_CloseSocket(sender);
  TB_CloseSocket(receiver);

  /* The received file is complete and closed once the receiver reports 78. */
  f = fopen(target, "rb");
  if (f == NULL) return 1;
  for (i = 0; i < 100000; ++i) {
    if (fgetc(f) != i * 31 % 251) break;
  }
  if (i != 100000 || fgetc(f) != EOF) {
    fprintf(stderr, "the received file differs at byte %d\n", i);
    fclose(f);
    return 1;
  }
  fclose(f);
  return sender_state == QM_TB_STATE_SUCCEEDED && receiver_state == QM_TB_STATE_SUCCEEDED ? 0 : 1;
}
