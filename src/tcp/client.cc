#include "tcp/client.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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

namespace qm::tc {
namespace {

struct Client {
  explicit Client(net::Handle h) : stream(std::make_shared<tcp::Stream>(h)) {}

  // Fixed once the client is in the table.
  char server_addr[16] = {};
  std::uint16_t port = 0;
  int read_wait_us = 0;

  std::shared_ptr<tcp::Stream> stream;  // its handle is 0 once the link is closed
  // Atomic because the detection thread polls it without taking mu while another thread may be in
  // CloseLink.
  std::atomic<bool> stop{false};

  Mutex mu;
  bool thread_started GUARDED_BY(mu) = false;
};

using Table = SessionTable<Client>;

Table& Clients() { return ProcessWide<Table>(); }

// Walks the table from the first record, removing every client whose link
// is closed, up to the client of `handle` (net::kInvalidHandle never
// matches). Null, -1 when
// there is none.
std::pair<std::shared_ptr<Client>, int> Find(int handle) {
  return Clients().FindPruning(
      [](const Client& c) { return c.stream->Handle() == net::kInvalidHandle; },
      [handle](const Client& c) {
        return handle != net::kInvalidHandle && c.stream->Handle() == handle;
      });
}

// The flag goes up before the handle drops to 0. In the reverse order the detection loop could
// meet handle 0 with stop still false and sleep another 500 ms before ending.
void CloseLink(Client& c) {
  c.stop.store(true);
  c.stream->Close();
}

bool IsBroken(int error) { return error == net::kWsaEnotsock || error == net::kWsaEconnreset; }

void DetectLoop(const std::shared_ptr<Client>& c) {
  bool kept_alive = false;
  while (!c->stop.load()) {
    if (c->stream->Handle() == net::kInvalidHandle) {
      SleepMs(kNoSocketSleepMs);
      continue;
    }
    ping::Answer answer = ping::Ask(c->server_addr);
    if (answer == ping::Answer::kCannotAsk) {
      // Without the right to send echo the link's own liveness counts:
      // the system watches it with keep-alive and gives it up when the
      // server's host is gone.
      tcp::SharedSocket::Use use(&c->stream->link());
      if (use) {
        if (!kept_alive) {
          kept_alive = true;
          net::KeepAlive(use.handle(), ping::kKeepAliveIdleMs, ping::kKeepAliveIntervalMs,
                         ping::kKeepAliveCount);
        }
        if (!net::Broken(use.handle())) answer = ping::Answer::kAlive;
      }
    }
    if (answer == ping::Answer::kAlive) {
      SleepMs(kAliveSleepMs);
      continue;
    }
    if (c->stop.load()) break;  // closed by the host meanwhile
    CloseLink(*c);
    break;
  }
}

}  // namespace

int Connect(const char* server_host, int port, int read_wait_us) {
  if (port > tcp::kMaxPort) return tcp::kPortOverflow;
  const auto port16 = static_cast<std::uint16_t>(port & 0xFFFF);
  net::Startup(2, 0);
  net::Ipv4 server;
  // Unlike the UDP open, which passes the lookup's codes through, every lookup failure becomes one
  // code here.
  if (ResolveHostAddress(server_host, &server) != kResolveOk) {
    net::Cleanup();
    return tcp::kDestinationUnreachable;
  }
  net::Handle h = net::OpenTcp();
  if (h == net::kInvalidHandle) {
    net::Cleanup();
    return tcp::kOpenFailed;
  }
  // From here on a failure has both the socket and the library start to give back.
  auto fail = [h] {
    net::Close(h);
    net::Cleanup();
    return tcp::kConnectFailed;
  };
  if (!net::Connect(h, server, port16)) return fail();
  auto client = std::make_shared<Client>(h);
  FormatDotted(server, client->server_addr);
  client->port = port16;
  client->read_wait_us = read_wait_us;
  if (net::Send(h, &kProbe, 1, /*urgent=*/true) < 0) return fail();
  tcp::Stream::Watch(client->stream);
  // Appended last: other threads can find the client from now on, so its address, port and wait
  // must already be set.
  Clients().Append(client);
  return h;
}

int StartDect(int connection) {
  auto [c, position] = Find(connection);
  if (!c) return tcp::kInvalidConnection;
  MutexLock lock(&c->mu);
  if (!c->thread_started) {
    c->stop.store(false);
    Thread detect([c = c] { DetectLoop(c); });
    detect.Detach();
    c->thread_started = true;
  }
  return position;
}

int SendMsg(int connection, const char* data, int length) {
  std::shared_ptr<Client> c = Find(connection).first;
  if (!c) return tcp::kInvalidConnection;
  tcp::SharedSocket::Use use(&c->stream->link());
  if (!use) return tcp::kInvalidConnection;  // closed meanwhile
  // A probe failing for a reason other than the two in IsBroken is ignored, and the message is
  // still tried.
  if (net::Send(use.handle(), &kProbe, 1, /*urgent=*/true) < 1 && IsBroken(net::LastError())) {
    return tcp::kConnectionBroken;  // the link stays open at this step
  }
  // A length of 0 or less sends nothing (and reads nothing of the data).
  int n = length > 0 ? net::Send(use.handle(), data, length) : 0;
  if (n >= 0) return n;
  int error = net::LastError();
  if (IsBroken(error)) {
    CloseLink(*c);
    return tcp::kConnectionBroken;
  }
  // Other errors leave the link open: a time-out, 10060 in Winsock, is returned as -10060.
  return -error;
}

int ReadMsg(int connection, char* buffer, int buffer_length) {
  std::shared_ptr<Client> c = Find(connection).first;
  if (!c) return tcp::kInvalidConnection;
  tcp::Stream& stream = *c->stream;
  tcp::SharedSocket::Use use(&stream.link());
  if (!use) return tcp::kInvalidConnection;
  // No room for a byte: nothing is read, and the link is not taken for
  // closed.
  if (buffer_length <= 1) return 0;
  int wait_error = 0;
  int n = stream.Read(use.handle(), buffer, buffer_length - 1, c->read_wait_us,
                      /*skip_idle_wait=*/false, &wait_error);
  if (n >= 0) return n;
  // Only a failed wait on a handle that is still a socket keeps the link open; every other
  // negative result closes it below.
  if (n == tcp::Stream::kReadWaitFailed && wait_error != net::kWsaEnotsock) return -wait_error;
  CloseLink(*c);
  return tcp::kConnectionBroken;
}

int CloseConn(int connection) {
  std::shared_ptr<Client> c = Find(connection).first;
  if (!c) return tcp::kInvalidConnection;
  CloseLink(*c);
  // Removal goes by the record's address, because after CloseLink the handle no longer identifies
  // it.
  Clients().Remove(c.get());
  return 1;
}

}  // namespace qm::tc

extern "C" {

QM_API int QM_CALL TC_ConnToServer(const char* server_host, int port, int read_wait_us) {
  return qm::Guarded<int>(qm::tcp::kOpenFailed,
                          [&] { return qm::tc::Connect(server_host, port, read_wait_us); });
}

QM_API int QM_CALL TC_StartDect(int connection) {
  return qm::Guarded<int>(qm::tcp::kInvalidConnection,
                          [&] { return qm::tc::StartDect(connection); });
}

QM_API int QM_CALL TC_SendMsg(int connection, const char* data, int length) {
  return qm::Guarded<int>(qm::tcp::kConnectionBroken,
                          [&] { return qm::tc::SendMsg(connection, data, length); });
}

QM_API int QM_CALL TC_ReadMsg(int connection, char* buffer, int buffer_length) {
  return qm::Guarded<int>(0, [&] { return qm::tc::ReadMsg(connection, buffer, buffer_length); });
}

QM_API int QM_CALL TC_CloseConn(int connection) {
  return qm::Guarded<int>(qm::tcp::kInvalidConnection,
                          [&] { return qm::tc::CloseConn(connection); });
}

}  // extern "C"
