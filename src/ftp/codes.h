// Result codes and transfer states of the FTP client. A failed reply check
// gives minus the server's reply code; the library's own codes are these.
#ifndef QM_FTP_CODES_H_
#define QM_FTP_CODES_H_

#include <cstdint>

namespace qm::ftp {

enum Code : int {
  kOk = 1,
  kFileOpenFailed = -1,  // also the listing's failed receive
  kFileCloseFailed = -2,
  kFileSeekFailed = -3,
  kFileReadFailed = -4,
  kFileWriteFailed = -5,
  kNoSocketLibrary = -17,
  kSocketCreateFailed = -18,
  kConnectFailed = -21,
  kSendFailed = -22,
  kListAcceptFailed = -23,
  kBindFailed = -25,
  kListenFailed = -26,  // also a download's data connection not accepted
  kHostNotResolved = -27,
  kBadHandle = -36,
  kNoReply = -37,
  // A host argument that would change or overflow the command line (CR or
  // LF inside, or too long): refused before anything is sent.
  kBadCommandLine = -500,
};

// FtpTransferState: the 16-bit state of a session's transfer record.
enum TransferState : std::int16_t {
  kIdle = 113,
  kTransferring = 114,
  kConnected = 115,  // has a text; never set by the transfers
  kFailed = 116,     // a worker that could not run at all
  kHalted = 117,
  kSucceeded = 118,
  kRequesting = 120,
};

// States 114 and 120 are transfers under way; every other state is final.
inline bool IsUnderWay(int state) { return state == kTransferring || state == kRequesting; }

}  // namespace qm::ftp

#endif  // QM_FTP_CODES_H_
