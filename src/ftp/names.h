// Remote names as the session sends them: the host's GB2312 as it is, or
// UTF-8 once the server agreed to it (OPTS UTF8 ON); and server texts
// back into the host's code page.
#ifndef QM_FTP_NAMES_H_
#define QM_FTP_NAMES_H_

#include <string>

#include "ftp/session.h"

namespace qm::ftp {

// The name to send for the host's `name`.
std::string RemoteName(const FtpSession& s, const char* name);

// Converts the server's UTF-8 `text` to GB2312 into `out`, which holds
// strlen(text) + 1 bytes; the length written.
int LocalText(const char* text, char* out);

}  // namespace qm::ftp

#endif  // QM_FTP_NAMES_H_
