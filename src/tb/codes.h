// Result codes and exchange states of the datagram channels, with their
// texts (GB2312) as TB_GetErrMsg gives them.
#ifndef QM_TB_CODES_H_
#define QM_TB_CODES_H_

namespace qm::tb {

enum Code : int {
  kPeerUnreachable = -62,     // the peer host does not resolve
  kBadLocalAddress = -61,     // the local host does not resolve
  kPeerChecksumFailed = -41,  // the peer answered that our packet failed its checksum
  kPortOutOfRange = -35,
  kSocketOpenFailed = -31,
  kBadHandle = -25,  // no channel has the socket
  kAlreadyOpen = -22,
  kFileTooLarge = -15,    // more than kMaxBlocks blocks at the packet size limit
  kPathTooLong = -14,     // 1024 characters or more
  kBadPacketSize = -13,   // packet size limit outside 1..8000
  kFileEmpty = -12,       // the file to send is empty, or its size is unknown
  kMessageTooLong = -11,  // the message is longer than the packet size limit
  kFileWriteFailed = -5,
  kFileReadFailed = -4,
  kFileSeekFailed = -3,
  kFileCloseFailed = -2,
  kFileOpenFailed = -1,
};

enum State : int {
  kIdle = 70,
  kTransferring = 71,
  kSendFailed = 72,
  kReceiveFailed = 73,
  kTimedOut = 74,
  kHalted = 75,  // by this side or by the peer
  kReceiveBufferTooSmall = 76,
  kSendBufferTooSmall = 77,
  kSucceeded = 78,
  kReady = 79,  // waiting for the first packet
  kChecksumFailed = 121,
  kLengthWrong = 122,  // a packet without checksum whose length disagreed
};

// Blocks are numbered 1 to 65535 (the number field has 16 bits, and 0 is
// the description): a file that needs more is refused before it starts.
constexpr long long kMaxBlocks = 65535;

// While a channel is in one of these states, an exchange runs on it.
inline bool IsBusy(int state) { return state == kTransferring || state == kReady; }

// The text of a code or state (GB2312), or null when it has none.
const char* CodeText(int code);

// TB_GetErrMsg: the text of the code, or its decimal number.
// REQUIRES: out holds 33 bytes.
void FormatCodeText(int code, char* out);

}  // namespace qm::tb

#endif  // QM_TB_CODES_H_
