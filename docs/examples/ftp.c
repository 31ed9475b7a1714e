/* The FTP client: log in, upload a file, list, download it back, delete it.
 * Usage: ftp HOST USER PASSWORD FOLDER DIR
 *   FOLDER  a folder on the server the user may write in
 *   DIR     a local scratch folder */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quelmarn.h"

static void print_code(const char *what, int code) {
  char text[51]; /* FTP_GetErrMsg's room */
  FTP_GetErrMsg(code, text);
  fprintf(stderr, "%s: %d (%s)\n", what, code, text);
}

/* Polls the transfer until its final state, which is reported once. */
static int wait_for_transfer(int session) {
  int percent = 0, state = QM_FTP_STATE_REQUESTING, elapsed = 0, i;
  for (i = 0; i < 3000; ++i) {
    FTP_QueryStatus(session, &percent, &state, &elapsed);
    if (state != QM_FTP_STATE_REQUESTING && state != QM_FTP_STATE_TRANSFERRING) break;
    TimeDelay(10);
  }
  printf("  state %d, %d%%, %d ms\n", state, percent, elapsed);
  return state;
}

int main(int argc, char **argv) {
  char local[512], back[512], directory[994];
  static char listing[4097]; /* FTP_GetList's room */
  int session, rc, i;
  FILE *f;

  if (argc != 6) {
    fprintf(stderr, "usage: ftp HOST USER PASSWORD FOLDER DIR\n");
    return 2;
  }
  sprintf(local, "%.400s/upload.bin", argv[5]);
  sprintf(back, "%.400s/download.bin", argv[5]);
  f = fopen(local, "wb");
  if (f == NULL) return 1;
  for (i = 0; i < 300000; ++i) fputc(i % 253, f);
  fclose(f);

  session = FTP_ConnectToServer(argv[1], argv[2], argv[3]);
  if (session <= 0) {
    print_code("FTP_ConnectToServer", session);
    return 1;
  }
  rc = FTP_ChangeDir(session, argv[4]);
  if (rc != 1) {
    print_code("FTP_ChangeDir", rc); /* e.g. QM_FTP_REPLY_550 */
    return 1;
  }
  FTP_GetCurrentDir(session, directory);
  printf("in %s\n", directory);

  /* Transfers run in a worker thread; one at a time per session. */
  rc = FTP_UpLoad(session, local, "example.bin");
  if (rc != 1) {
    print_code("FTP_UpLoad", rc);
    return 1;
  }
  printf("upload:\n");
  if (wait_for_transfer(session) != QM_FTP_STATE_SUCCEEDED) return 1;

  rc = FTP_GetList(session, listing);
  if (rc < 0) {
    print_code("FTP_GetList", rc);
    return 1;
  }
  printf("listing (%d bytes):\n%s", rc, listing);

  rc = FTP_DownLoad(session, 64, "example.bin", back); /* 64 KB blocks */
  if (rc != 1) {
    print_code("FTP_DownLoad", rc);
    return 1;
  }
  printf("download:\n");
  if (wait_for_transfer(session) != QM_FTP_STATE_SUCCEEDED) return 1;

  rc = FTP_DelFile(session, "example.bin");
  if (rc != 1) print_code("FTP_DelFile", rc);
  /* Deleting it again: minus the server's reply code. */
  printf("a second delete gives %d\n", FTP_DelFile(session, "example.bin"));
  FTP_CloseConnect(session);

  f = fopen(back, "rb");
  if (f == NULL) return 1;
  for (i = 0; i < 300000 && fgetc(f) == i % 253; ++i) {
  }
  rc = i == 300000 && fgetc(f) == EOF;
  fclose(f);
  if (!rc) fprintf(stderr, "the downloaded file differs at byte %d\n", i);
  return rc ? 0 : 1;
}
