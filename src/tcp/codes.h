// Result codes of the TCP families (message server, message client) and
// their texts.
#ifndef QM_TCP_CODES_H_
#define QM_TCP_CODES_H_

namespace qm::tcp {

enum Code : int {
  kServerAddressUnreachable = -16,  // the server's local address cannot be resolved
  kBadLocalAddress = -17,
  kDestinationUnreachable = -18,  // the client's server name cannot be resolved
  kSocketError = -32,
  kOpenFailed = -33,  // the socket cannot be created
  kPortInUse = -34,   // a server of this address text and port is open
  kBindFailed = -35,
  kConnectionBroken = -36,  // the connection has been closed or removed
  kReceiveFailed = -37,
  kSendFailed = -38,  // the data send reported 0 bytes
  kListenFailed = -39,
  kConnectFailed = -40,
  kInvalidServer = -48,      // no server has this listening handle
  kInvalidConnection = -49,  // no connection has this handle
  kPortOverflow = -81,       // port number above 32767
};

// The highest port the message server and client accept.
constexpr int kMaxPort = 32767;

// The longest text with its terminator; a decimal number needs at most 12.
constexpr int kTextBytes = 20;

// Copies the GB2312 text of `code`, or its signed decimal number when the
// table has none, into `text`. REQUIRES: text holds kTextBytes.
void CodeText(int code, char* text);

}  // namespace qm::tcp

#endif  // QM_TCP_CODES_H_
