// The TCP message client (TC_ exports): connections to servers, known by
// their socket handle, each optionally watched by a link-detection thread
// that closes the link when the server host stops answering echo.
//
// Thread-safe: the host may call any function from any thread while the
// detection threads run; a thread holds a reference to its record, and
// closing never waits for it.
#ifndef QM_TCP_CLIENT_H_
#define QM_TCP_CLIENT_H_

namespace qm::tc {

// Detection thread: sleep after an answered ping, and while the link has
// no socket.
constexpr int kAliveSleepMs = 100;
constexpr int kNoSocketSleepMs = 500;

// The probe byte sent as urgent data after connecting and ahead of every
// message.
constexpr char kProbe = '~';

// The socket handle, or -81, -18, -33, -40.
int Connect(const char* server_host, int port, int read_wait_us);
// The connection's position in the client table (0 or more), or -49.
// Starts the detection thread once; later calls start nothing.
int StartDect(int connection);
// Bytes sent, 0, -36, -49, or a negated socket error.
int SendMsg(int connection, const char* data, int length);
// Bytes read (at most buffer_length - 1), 0, -36, -49, or a negated socket
// error.
int ReadMsg(int connection, char* buffer, int buffer_length);
// 1, or -49.
int CloseConn(int connection);

}  // namespace qm::tc

#endif  // QM_TCP_CLIENT_H_
