#include "tcp/server.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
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

namespace qm::ts {
namespace {

struct Conn {
  std::uint64_t id;  // tells connections apart once a handle is reused
  net::Handle socket;
  std::uint16_t peer_port;
  char peer_addr[16];
  bool announced;
};

struct Server {
  // Fixed once the server is in the table.
  net::Handle listening = 0;
  std::uint16_t port = 0;
  char local_addr[16] = {};
  int read_wait_us = 0;

  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};  // set under mu

  std::mutex mu;
  bool threads_running = false;  // GUARDED_BY(mu)
  std::vector<Conn> conns;       // GUARDED_BY(mu)
  std::uint64_t next_id = 1;     // GUARDED_BY(mu)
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
// handle.
class LockedServer {
 public:
  explicit LockedServer(int handle) : server_(Find(handle)) {
    if (!server_) return;
    lock_ = std::unique_lock<std::mutex>(server_->mu);
    if (server_->closed.load()) {
      lock_.unlock();
      server_.reset();
    }
  }
  explicit operator bool() const { return server_ != nullptr; }
  Server* operator->() const { return server_.get(); }
  Server& operator*() const { return *server_; }

 private:
  std::shared_ptr<Server> server_;
  std::unique_lock<std::mutex> lock_;
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// REQUIRES: s.mu held.
std::size_t FindConn(const Server& s, int handle) {
  for (std::size_t i = 0; i < s.conns.size(); ++i) {
    if (s.conns[i].socket == handle) return i;
  }
  return kNone;
}

// Closes the connection's socket, then takes it out of the list.
// REQUIRES: s.mu held.
void RemoveAt(Server& s, std::size_t i) {
  net::Close(s.conns[i].socket);
  s.conns.erase(s.conns.begin() + static_cast<std::ptrdiff_t>(i));
}

void AcceptLoop(const std::shared_ptr<Server>& s) {
  while (!s->stop.load()) {
    if (net::WaitReadable(s->listening, kAcceptWaitMs * 1000LL) != 1) {
      SleepMs(kAcceptIdleMs);
      continue;
    }
    std::unique_lock<std::mutex> lock(s->mu);
    // Once the server is closed its handle may name another socket.
    if (s->stop.load()) break;
    net::Ipv4 peer;
    std::uint16_t peer_port = 0;
    net::Handle c = net::Accept(s->listening, &peer, &peer_port);
    if (c == net::kInvalidHandle) {
      // The connection went away before it was taken, or the system is out
      // of handles: do not spin on a socket that stays readable.
      lock.unlock();
      SleepMs(kAcceptIdleMs);
      continue;
    }
    net::SetNonBlocking(c, true);
    Conn conn{};
    conn.id = s->next_id++;
    conn.socket = c;
    conn.peer_port = peer_port;
    FormatDotted(peer, conn.peer_addr);
    conn.announced = false;
    s->conns.push_back(conn);
  }
}

void DetectLoop(const std::shared_ptr<Server>& s) {
  std::vector<std::pair<std::uint64_t, std::string>> peers;
  while (!s->stop.load()) {
    SleepMs(kDetectSleepMs);
    peers.clear();
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->stop.load()) break;
      for (const Conn& c : s->conns) peers.emplace_back(c.id, c.peer_addr);
    }
    // Pings take up to a second each: the list stays unlocked meanwhile,
    // and a connection is dropped by its id, since its handle may have been
    // closed and given to a new connection in the meantime.
    for (const auto& peer : peers) {
      if (s->stop.load()) return;
      if (ping::Ping(peer.second.c_str())) continue;
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->stop.load()) return;
      for (std::size_t i = 0; i < s->conns.size(); ++i) {
        if (s->conns[i].id == peer.first) {
          RemoveAt(*s, i);
          break;
        }
      }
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
  std::lock_guard<std::mutex> lock(s->mu);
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
  *connection = 0;
  for (Conn& c : s->conns) {
    if (c.announced) continue;
    *connection = c.socket;
    std::memcpy(peer_addr, c.peer_addr, std::strlen(c.peer_addr) + 1);
    *peer_port = static_cast<short>(c.peer_port);
    c.announced = true;
    return 1;
  }
  return 0;
}

int GetConnSessions(int server, char* list) {
  LockedServer s(server);
  if (!s) return tcp::kInvalidServer;
  std::size_t at = 0;
  list[0] = '\0';
  for (const Conn& c : s->conns) {
    char line[48];
    int n = std::snprintf(line, sizeof line, "%d %s %u\r\n", c.socket, c.peer_addr,
                          static_cast<unsigned>(c.peer_port));
    std::memcpy(list + at, line, static_cast<std::size_t>(n) + 1);
    at += static_cast<std::size_t>(n);
  }
  return 1;
}

int ReadMsg(int server, int connection, char* buffer, int buffer_length) {
  LockedServer s(server);
  if (!s) return tcp::kInvalidServer;
  std::size_t i = FindConn(*s, connection);
  if (i == kNone) return tcp::kInvalidConnection;
  // No room for a byte: nothing is read, and the connection is not taken
  // for closed.
  if (buffer_length <= 1) return 0;
  net::Handle h = s->conns[i].socket;
  int ready = net::WaitReadable(h, s->read_wait_us);
  if (ready < 0) return -net::LastError();
  if (ready == 0) return 0;
  int n = net::Recv(h, buffer, buffer_length - 1);
  if (n <= 0) {
    RemoveAt(*s, i);
    return tcp::kConnectionBroken;
  }
  return n;
}

int SendMsg(int server, int connection, const char* data, int length) {
  LockedServer s(server);
  if (!s) return tcp::kInvalidServer;
  std::size_t i = FindConn(*s, connection);
  if (i == kNone) return tcp::kInvalidConnection;
  net::Handle h = s->conns[i].socket;
  if (net::Send(h, &kProbe, 1, /*urgent=*/true) < 1) {
    RemoveAt(*s, i);
    return tcp::kConnectionBroken;
  }
  // A length of 0 or less sends nothing (and reads nothing of the data).
  int n = length > 0 ? net::Send(h, data, length) : 0;
  if (n < 0) {
    RemoveAt(*s, i);
    return tcp::kConnectionBroken;
  }
  return n == 0 ? tcp::kSendFailed : n;
}

int CloseConn(int server, int connection) {
  LockedServer s(server);
  if (!s) return tcp::kInvalidServer;
  std::size_t i = FindConn(*s, connection);
  if (i == kNone) return tcp::kInvalidConnection;
  RemoveAt(*s, i);
  return 1;
}

int Close(int server) {
  std::shared_ptr<Server> s = Find(server);
  if (!s) return tcp::kInvalidServer;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->closed.load()) return tcp::kInvalidServer;
    // The threads see the flag at their next look and end by themselves;
    // they hold the record until then, and touch no socket once it is set.
    s->stop.store(true);
    s->closed.store(true);
    s->threads_running = false;
    for (const Conn& c : s->conns) net::Close(c.socket);
    s->conns.clear();
    net::Shutdown(s->listening);  // wakes the accept thread's wait
    net::Close(s->listening);
  }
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
  return qm::Guarded<int>(0, [&] {
    return qm::ts::AcceptConn(server, connection, peer_addr, peer_port);
  });
}

QM_API int QM_CALL TS_GetConnSessions(int server, char* list) {
  return qm::Guarded<int>(qm::tcp::kInvalidServer,
                          [&] { return qm::ts::GetConnSessions(server, list); });
}

QM_API int QM_CALL TS_ReadMsg(int server, int connection, char* buffer, int buffer_length) {
  return qm::Guarded<int>(0, [&] {
    return qm::ts::ReadMsg(server, connection, buffer, buffer_length);
  });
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
