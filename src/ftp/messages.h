// The texts of the FTP client's codes and transfer states, for the host to
// show.
#ifndef QM_FTP_MESSAGES_H_
#define QM_FTP_MESSAGES_H_

namespace qm::ftp {

// Room of the host's buffer: the longest text takes 50 bytes.
constexpr int kMessageRoom = 51;

// The GB2312 text of a code, or null for a code without one.
const char* MessageText(int code);

// The code's text, or its decimal number, with a terminator into `out`.
void ErrorText(int code, char* out);

}  // namespace qm::ftp

#endif  // QM_FTP_MESSAGES_H_
