/* The public header as hosts include it: compiled as C89, C99, C11 and C++
 * with every warning an error. It is included twice (the guard), its
 * constants are used as case labels (they are integer constants) and its
 * declarations are taken as function pointers of the declared types. */
#include "quelmarn.h"
#include "quelmarn.h"

int qm_header_meaning(int code);
int qm_header_meaning(int code) {
  switch (code) {
    case QM_TB_ERR_BAD_HANDLE:
      return 1;
    case QM_TB_STATE_SUCCEEDED:
      return 2;
    case QM_FTP_REPLY_550:
      return 3;
    case QM_WSA_ERR_ECONNRESET:
      return 4;
    default:
      return 0;
  }
}

typedef int(QM_CALL *qm_open_channel_fn)(const char *, int, int, int, int, int, const char *);
typedef QM_BOOL(QM_CALL *qm_ping_fn)(const char *);
typedef int(QM_CDECL *qm_to_utf8_fn)(char *, const char *);
typedef char *(QM_CALL *qm_encipher_fn)(const char *, const char *);

qm_open_channel_fn qm_header_open_channel(void);
qm_open_channel_fn qm_header_open_channel(void) { return TB_OpenSocket; }
qm_ping_fn qm_header_ping(void);
qm_ping_fn qm_header_ping(void) { return Ping; }
qm_to_utf8_fn qm_header_to_utf8(void);
qm_to_utf8_fn qm_header_to_utf8(void) { return GB2312ToUTF_8; }
qm_encipher_fn qm_header_encipher(void);
qm_encipher_fn qm_header_encipher(void) { return tenpt_1106; }
