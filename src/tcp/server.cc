#include "tcp/server.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/export.h"
#include "frame/resolve.h"
#include "frame/session_table.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "tcp/codes.h"
#include "tcp/ping.h"
#include "tcp/shared_socket.h"
#include "tcp/stream.h"

namespace qm::ts {
namespace {

// A connection of a server. Its socket is shared by host calls that wait on
// it without the server's lock; removing the connection closes the socket
// at once for everybody, while the handle's number stays taken until the
// last such call returns.
struct Conn {
  explicit Conn(net::Handle h) : stream(std::make_shared<tcp::Stream>(h)), socket(h) {}

  std::shared_ptr<tcp::Stream> stream;
  // Fixed once the connection is in its server's list.
  net::Handle socket;    // the handle as the host knows it
  std::uint64_t id = 0;  // tells connections apart once a handle is reused
  net::Ipv4 peer;
  std::uint16_t peer_port = 0;
  char peer_addr[16] = {};
  bool announced = false;   // guarded by the server's mu (Conn has no pointer to it)
  bool kept_alive = false;  // the system watches it (KeepAlive); detection thread only
};

using ConnPtr = std::shared_ptr<Conn>;

struct Server {
  // Fixed once the server is in the table.
  net::Handle listening = net::kInvalidHandle;
  std::uint16_t port = 0;
  char local_addr[16] = {};
  int read_wait_us = 0;

  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};  // set under mu

  // The close ends the accept thread's wait before it closes the listening
  // socket: a socket closed under another thread's wait may stay open until
  // that wait ends (as under wine), and a client could still connect.
  net::Waker wake_accept;
  Mutex accept_wait_mu;  // held by the accept thread through its wait

  // Held only for short steps on the lists, never across a wait on a
  // socket: the accept and detection threads must get it while host
  // threads read in a tight loop.
  Mutex mu;
  bool threads_running GUARDED_BY(mu) = false;
  std::vector<ConnPtr> conns GUARDED_BY(mu);  // in order of acceptance
  std::unordered_map<net::Handle, ConnPtr> by_handle GUARDED_BY(mu);
  std::uint64_t next_id GUARDED_BY(mu) = 1;
};

using Table = SessionTable<Server>;

Table& Servers() { return ProcessWide<Table>(); }

std::shared_ptr<Server> Find(int handle) {
  return Servers().FindFirst(
      [handle](const Server& s) { return !s.closed.load() && s.listening == handle; });
}

// ASCII letters without regard to case, as the address check compares.
bool SameText(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// An open server, locked for the caller; empty when no open server has the
// handle. The analysis cannot follow a lock held by an object for its
// caller: each user states it with s->mu.AssertHeld().
class LockedServer {
 public:
  explicit LockedServer(int handle) NO_THREAD_SAFETY_ANALYSIS : server_(Find(handle)) {
    if (!server_) return;
    server_->mu.Lock();
    if (server_->closed.load()) {
      server_->mu.Unlock();
      server_.reset();
    }
  }
  ~LockedServer() NO_THREAD_SAFETY_ANALYSIS {
    if (server_) server_->mu.Unlock();
  }
  LockedServer(const LockedServer&) = delete;
  LockedServer& operator=(const LockedServer&) = delete;
  explicit operator bool() const { return server_ != nullptr; }
  Server* operator->() const { return server_.get(); }
  Server& operator*() const { return *server_; }
  const std::shared_ptr<Server>& get() const { return server_; }

 private:
  std::shared_ptr<Server> server_;
};

// Closes the connection's socket, then takes it out of the list.
void RemoveLocked(Server& s, const ConnPtr& c) REQUIRES(s.mu) {
  c->stream->Close();
  s.by_handle.erase(c->socket);
  for (std::size_t i = 0; i < s.conns.size(); ++i) {
    if (s.conns[i] == c) {
      s.conns.erase(s.conns.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

// Removes the connection unless somebody removed it meanwhile.
void Remove(Server& s, const ConnPtr& c) {
  MutexLock lock(&s.mu);
  auto it = s.by_handle.find(c->socket);
  if (it != s.by_handle.end() && it->second == c) RemoveLocked(s, c);
}

// The server and one of its connections, found under the server's lock and
// then used without it: a removal meanwhile closes the connection's socket
// under the call, which then fails as on any closed connection.
struct Found {
  int code = 0;  // 0 when found
  std::shared_ptr<Server> server;
  ConnPtr conn;
};

Found FindConn(int server, int connection) {
  Found f;
  LockedServer s(server);
  if (!s) {
    f.code = tcp::kInvalidServer;
    return f;
  }
  s->mu.AssertHeld();
  auto it = s->by_handle.find(connection);
  if (it == s->by_handle.end()) {
    f.code = tcp::kInvalidConnection;
    return f;
  }
  f.server = s.get();
  f.conn = it->second;
  return f;
}

void AcceptLoop(const std::shared_ptr<Server>& s) {
  for (;;) {
    int ready;
    {
      // A close either stops this loop here or waits for the lock, having
      // woken the wait.
      MutexLock waiting(&s->accept_wait_mu);
      if (s->stop.load()) break;
      // Under the lock by design: it is the close's barrier, and the close
      // wakes this wait before it takes the lock.
      ready = net::WaitReadableOrWoken(s->listening, s->wake_accept, kAcceptWaitMs * 1000LL);
    }
    if (ready == 2) continue;  // woken by the close
    if (ready != 1) {
      SleepMs(kAcceptIdleMs);
      continue;
    }
    MutexLock lock(&s->mu);
    // Once the server is closed its handle may name another socket.
    if (s->stop.load()) break;
    net::Ipv4 peer;
    std::uint16_t peer_port = 0;
    net::Handle h = net::Accept(s->listening, &peer, &peer_port);
    if (h == net::kInvalidHandle) {
      // The connection went away before it was taken, or the system is out
      // of handles: do not spin on a socket that stays readable.
      lock.Unlock();
      SleepMs(kAcceptIdleMs);
      continue;
    }
    net::SetNonBlocking(h, true);
    auto conn = std::make_shared<Conn>(h);
    conn->id = s->next_id++;
    conn->peer = peer;
    conn->peer_port = peer_port;
    FormatDotted(peer, conn->peer_addr);
    tcp::Stream::Watch(conn->stream);
    s->conns.push_back(conn);
    s->by_handle[h] = std::move(conn);
  }
}

// Whether the system still holds the connection, which it watches with
// keep-alive from the first call on: the liveness of a process that may
// not send echo requests, which would otherwise take every peer for silent.
bool ConnectionAlive(Conn& c) {
  tcp::SharedSocket::Use use(&c.stream->link());
  if (!use) return false;
  if (!c.kept_alive) {
    c.kept_alive = true;
    net::KeepAlive(use.handle(), ping::kKeepAliveIdleMs, ping::kKeepAliveIntervalMs,
                   ping::kKeepAliveCount);
  }
  return !net::Broken(use.handle());
}

// Each round pings every peer at once (one request per distinct address and
// try), so a round lasts about as long as the slowest peer's four tries,
// however many peers are silent; the silent ones then leave the list in
// list order.
void DetectLoop(const std::shared_ptr<Server>& s) {
  std::vector<ConnPtr> peers;
  std::vector<net::Ipv4> targets;
  while (!s->stop.load()) {
    SleepMs(kDetectSleepMs);
    peers.clear();
    {
      MutexLock lock(&s->mu);
      if (s->stop.load()) break;
      peers = s->conns;
    }
    if (peers.empty()) continue;
    targets.clear();
    for (const ConnPtr& p : peers) targets.push_back(p->peer);
    // The list stays unlocked meanwhile; a connection is dropped by its id,
    // since its handle may have been closed and given to a new connection.
    bool cannot_ask = false;
    std::vector<bool> alive = ping::PingAll(targets, &cannot_ask);
    if (cannot_ask) {
      for (std::size_t i = 0; i < peers.size(); ++i) alive[i] = ConnectionAlive(*peers[i]);
    }
    std::vector<std::uint64_t> dead;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (!alive[i]) dead.push_back(peers[i]->id);
    }
    if (dead.empty()) continue;
    MutexLock lock(&s->mu);
    if (s->stop.load()) return;
    std::size_t next = 0;  // both in list order
    for (std::size_t i = 0; i < s->conns.size() && next < dead.size();) {
      if (s->conns[i]->id == dead[next]) {
        ++next;
        ConnPtr c = s->conns[i];
        RemoveLocked(*s, c);
        continue;
      }
      if (s->conns[i]->id > dead[next]) {
        ++next;  // removed meanwhile
        continue;
      }
      ++i;
    }
  }
}

}  // namespace

int Open(const char* local_host, int port, int backlog, int read_wait_us) {
  if (port > tcp::kMaxPort) return tcp::kPortOverflow;
  const auto port16 = static_cast<std::uint16_t>(port & 0xFFFF);
  // The given text is compared as it is, not resolved.
  auto clashes = [local_host, port16](const Server& s) {
    return local_host != nullptr && !s.closed.load() && s.port == port16 &&
           SameText(s.local_addr, local_host);
  };
  if (Servers().FindFirst(clashes)) return tcp::kPortInUse;

  net::Startup(2, 0);
  net::Ipv4 local;
  if (ResolveHostAddress(local_host, &local) != kResolveOk) {
    net::Cleanup();
    return tcp::kServerAddressUnreachable;
  }
  net::Handle h = net::OpenTcp();
  if (h == net::kInvalidHandle) {
    net::Cleanup();
    return tcp::kOpenFailed;
  }
  auto fail = [h](int code) {
    net::Close(h);
    net::Cleanup();
    return code;
  };
  net::AllowRebindInTimeWait(h);
  if (!net::Bind(h, local, port16)) return fail(tcp::kBindFailed);
  if (!net::Listen(h, backlog)) return fail(tcp::kListenFailed);
  // The accept thread takes connections only after a wait said one is
  // there; should it have gone meanwhile, the accept must not block.
  net::SetNonBlocking(h, true);

  auto server = std::make_shared<Server>();
  server->listening = h;
  server->port = port16;
  FormatDotted(local, server->local_addr);
  server->read_wait_us = read_wait_us > kMaxReadWaitUs ? kDefaultReadWaitUs : read_wait_us;
  if (!Servers().AppendUnless(server, clashes)) return fail(tcp::kPortInUse);
  return h;
}

int StartAccept(int server) {
  std::shared_ptr<Server> s = Find(server);
  if (!s) return tcp::kInvalidServer;
  MutexLock lock(&s->mu);
  if (s->closed.load()) return tcp::kInvalidServer;
  if (s->threads_running) return 1;
  s->stop.store(false);
  Thread accept([s] { AcceptLoop(s); });
  accept.Detach();
  Thread detect([s] { DetectLoop(s); });
  detect.Detach();
  s->threads_running = true;
  return 1;
}

int AcceptConn(int server, int* connection, char* peer_addr, short* peer_port) {
  LockedServer s(server);
  if (!s) return tcp::kInvalidServer;
  s->mu.AssertHeld();
  *connection = 0;
  for (const ConnPtr& c : s->conns) {
    if (c->announced) continue;
    *connection = c->socket;
    std::memcpy(peer_addr, c->peer_addr, std::strlen(c->peer_addr) + 1);
    *peer_port = static_cast<short>(c->peer_port);
    c->announced = true;
    return 1;
  }
  return 0;
}

int GetConnSessions(int server, char* list) {
  LockedServer s(server);
  if (!s) return tcp::kInvalidServer;
  s->mu.AssertHeld();
  std::size_t at = 0;
  list[0] = '\0';
  for (const ConnPtr& c : s->conns) {
    char line[48];
    int n = std::snprintf(line, sizeof line, "%d %s %u\r\n", c->socket, c->peer_addr,
                          static_cast<unsigned>(c->peer_port));
    std::memcpy(list + at, line, static_cast<std::size_t>(n) + 1);
    at += static_cast<std::size_t>(n);
  }
  return 1;
}

int ReadMsg(int server, int connection, char* buffer, int buffer_length) {
  Found f = FindConn(server, connection);
  if (f.code != 0) return f.code;
  // No room for a byte: nothing is read, and the connection is not taken
  // for closed.
  if (buffer_length <= 1) return 0;
  tcp::Stream& stream = *f.conn->stream;
  tcp::SharedSocket::Use use(&stream.link());
  if (!use) return tcp::kInvalidConnection;  // removed meanwhile
  int wait_error = 0;
  int n = stream.Read(use.handle(), buffer, buffer_length - 1, f.server->read_wait_us,
                      /*skip_idle_wait=*/true, &wait_error);
  if (n >= 0) return n;
  if (n == tcp::Stream::kReadWaitFailed) return -wait_error;
  Remove(*f.server, f.conn);
  return tcp::kConnectionBroken;
}

int SendMsg(int server, int connection, const char* data, int length) {
  Found f = FindConn(server, connection);
  if (f.code != 0) return f.code;
  tcp::SharedSocket::Use use(&f.conn->stream->link());
  if (!use) return tcp::kInvalidConnection;
  if (net::Send(use.handle(), &kProbe, 1, /*urgent=*/true) < 1) {
    Remove(*f.server, f.conn);
    return tcp::kConnectionBroken;
  }
  // A length of 0 or less sends nothing (and reads nothing of the data).
  int n = length > 0 ? net::Send(use.handle(), data, length) : 0;
  if (n < 0) {
    Remove(*f.server, f.conn);
    return tcp::kConnectionBroken;
  }
  return n == 0 ? tcp::kSendFailed : n;
}

int CloseConn(int server, int connection) {
  LockedServer s(server);
  if (!s) return tcp::kInvalidServer;
  s->mu.AssertHeld();
  auto it = s->by_handle.find(connection);
  if (it == s->by_handle.end()) return tcp::kInvalidConnection;
  ConnPtr c = it->second;
  RemoveLocked(*s, c);
  return 1;
}

int Close(int server) {
  std::shared_ptr<Server> s = Find(server);
  if (!s) return tcp::kInvalidServer;
  {
    MutexLock lock(&s->mu);
    if (s->closed.load()) return tcp::kInvalidServer;
    // The threads see the flag at their next look and end by themselves;
    // they hold the record until then, and touch no socket once it is set.
    s->stop.store(true);
    s->closed.store(true);
    s->threads_running = false;
    for (const ConnPtr& c : s->conns) c->stream->Close();
    s->conns.clear();
    s->by_handle.clear();
  }
  // The accept thread leaves its wait at once when woken; without a waker
  // it may be in its whole wait, and the close does not wait that out.
  if (s->wake_accept.Valid()) {
    s->wake_accept.Wake();
    MutexLock waited(&s->accept_wait_mu);  // the wait has ended
  }
  net::Shutdown(s->listening);  // wakes a wait that is still on it
  net::Close(s->listening);
  Servers().Remove(s.get());
  return 1;
}

}  // namespace qm::ts

extern "C" {

QM_API int QM_CALL TS_OpenTcpServer(const char* local_host, int port, int backlog,
                                    int read_wait_us) {
  return qm::Guarded<int>(qm::tcp::kOpenFailed,
                          [&] { return qm::ts::Open(local_host, port, backlog, read_wait_us); });
}

QM_API int QM_CALL TS_StartAccept(int server) {
  return qm::Guarded<int>(qm::tcp::kInvalidServer, [&] { return qm::ts::StartAccept(server); });
}

QM_API int QM_CALL TS_AcceptConn(int server, int* connection, char* peer_addr, short* peer_port) {
  return qm::Guarded<int>(
      0, [&] { return qm::ts::AcceptConn(server, connection, peer_addr, peer_port); });
}

QM_API int QM_CALL TS_GetConnSessions(int server, char* list) {
  return qm::Guarded<int>(qm::tcp::kInvalidServer,
                          [&] { return qm::ts::GetConnSessions(server, list); });
}

QM_API int QM_CALL TS_ReadMsg(int server, int connection, char* buffer, int buffer_length) {
  return qm::Guarded<int>(
      0, [&] { return qm::ts::ReadMsg(server, connection, buffer, buffer_length); });
}

QM_API int QM_CALL TS_SendMsg(int server, int connection, const char* data, int length) {
  return qm::Guarded<int>(qm::tcp::kSendFailed,
                          [&] { return qm::ts::SendMsg(server, connection, data, length); });
}

QM_API int QM_CALL TS_CloseTcpConn(int server, int connection) {
  return qm::Guarded<int>(qm::tcp::kInvalidConnection,
                          [&] { return qm::ts::CloseConn(server, connection); });
}

QM_API int QM_CALL TS_CloseTcpServer(int server) {
  return qm::Guarded<int>(qm::tcp::kInvalidServer, [&] { return qm::ts::Close(server); });
}

}  // extern "C"
