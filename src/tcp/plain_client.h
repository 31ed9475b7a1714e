// The plain TCP client: a bare connected socket in the host's hands, with
// no table behind it.
#ifndef QM_TCP_PLAIN_CLIENT_H_
#define QM_TCP_PLAIN_CLIENT_H_

namespace qm::plain {

constexpr int kMaxWrite = 8192;
constexpr int kReadBytes = 8192;  // a read's buffer holds kReadBytes + 1
constexpr int kReadWaitUs = 100;
// The urgent byte sent ahead of every write.
constexpr char kProbe = '1';

enum Code : int {
  kNoSocket = -1,       // connect: the socket cannot be created
  kConnectFailed = -2,  // connect
  kBadLength = -1,      // write: length 0 or less, or above kMaxWrite
  kWriteFailed = -2,    // write: handle 0, or the send failed
  kPeerClosed = -1,     // read
  kReadFailed = -2,     // read
};

// The socket handle, the lookup's code (-11 to -14), -1 or -2.
int Connect(const char* server_host, int port, int timeout_ms);
int Write(int socket, const char* data, int length);
// REQUIRES: buffer holds kReadBytes + 1 bytes; its last byte is set to 0.
int Read(int socket, char* buffer);

}  // namespace qm::plain

#endif  // QM_TCP_PLAIN_CLIENT_H_
