/* Datagram channels: one short message, acknowledged. Two programs (or two
 * threads): a send waits for the reader's acknowledgement.
 * Usage: datagram_message read PORT          waits 10 s for one message
 *        datagram_message send PORT PEERPORT sends one to 127.0.0.1:PEERPORT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quelmarn.h"

static void print_code(int code) {
  char text[33]; /* TB_GetErrMsg's room */
  TB_GetErrMsg(code, text);
  /* The text is GB2312; print its number too for terminals in UTF-8. */
  fprintf(stderr, "code %d (%s)\n", code, text);
}

int main(int argc, char **argv) {
  int channel, rc;

  if (argc < 3 || (strcmp(argv[1], "send") == 0 && argc != 4)) {
    fprintf(stderr, "usage: datagram_message read PORT | send PORT PEERPORT\n");
    return 2;
  }
  /* Packets of up to 8000 bytes, each sent at most twice (the attempt
   * setting 2), 1000 ms for each acknowledgement, CRC-32, binary form. */
  channel = TB_OpenSocket("127.0.0.1", atoi(argv[2]), 8000, 2, 1000, 32, "ansi");
  if (channel <= 0) {
    print_code(channel);
    return 1;
  }

  if (strcmp(argv[1], "read") == 0) {
    static char data[8000]; /* room for the sender's packet size */
    char sender[16];
    short sender_port = 0, length = 0;
    rc = TB_ReadShortMsg(channel, sender, &sender_port, data, &length, 10000);
    if (rc == 1) {
      /* The message has no terminator: print it by its length. */
      printf("received %d bytes from %s:%u: %.*s\n", length, sender,
             (unsigned)(unsigned short)sender_port, length, data);
    } else if (rc == 0) {
      fprintf(stderr, "no message within 10 s\n");
    } else {
      print_code(rc);
    }
  } else {
    const char *message = "hello over a datagram channel";
    rc = TB_SendShortMsg(channel, "127.0.0.1", atoi(argv[3]), message, (int)strlen(message));
    if (rc == 1) {
      printf("acknowledged\n");
    } else {
      print_code(rc); /* e.g. QM_TB_STATE_TIMED_OUT: nobody read it */
    }
  }
  TB_CloseSocket(channel);
  return rc == 1 ? 0 : 1;
}
