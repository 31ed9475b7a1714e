// The TCP message server (TS_ exports): servers known by their listening
// handle, each with the connections its accept thread has taken, watched by
// a detection thread that drops peers that stop answering echo.
//
// Thread-safe: the host may call any function from any thread while the
// servers' threads run. Each server's connection list has a lock of its
// own; a thread holds a reference to its server, so closing a server never
// waits for its threads and never frees what they still use.
#ifndef QM_TCP_SERVER_H_
#define QM_TCP_SERVER_H_

namespace qm::ts {

// A read wait above this many microseconds is replaced by kDefaultReadWaitUs.
constexpr int kMaxReadWaitUs = 1000;
constexpr int kDefaultReadWaitUs = 100;

// Accept thread: how long it waits for a connection, and sleeps after a
// wait that brought none.
constexpr int kAcceptWaitMs = 1000;
constexpr int kAcceptIdleMs = 80;
// Detection thread: the sleep before each round of pings.
constexpr int kDetectSleepMs = 100;

// The probe byte sent as urgent data ahead of every message.
constexpr char kProbe = '~';

// Returns the listening handle, or -81, -34, -16, -33, -35, -39.
int Open(const char* local_host, int port, int backlog, int read_wait_us);
// 1, or -48. Starts the two threads once; later calls start nothing.
int StartAccept(int server);
// 1 with the oldest connection not reported before, 0 when there is none,
// or -48. *connection is 0 unless a connection is reported.
// REQUIRES: peer_addr holds 16 bytes.
int AcceptConn(int server, int* connection, char* peer_addr, short* peer_port);
// One line per connection: "handle address port\r\n". 1, or -48.
// REQUIRES: list holds 34 bytes per connection and a terminator.
int GetConnSessions(int server, char* list);
// Bytes read (at most buffer_length - 1), 0, -36, -48, -49, or a negated
// socket error.
int ReadMsg(int server, int connection, char* buffer, int buffer_length);
// Bytes sent, -36, -38, -48, -49.
int SendMsg(int server, int connection, const char* data, int length);
int CloseConn(int server, int connection);
int Close(int server);

}  // namespace qm::ts

#endif  // QM_TCP_SERVER_H_
