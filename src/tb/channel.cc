#include "tb/channel.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "frame/export.h"
#include "frame/resolve.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tb/udp.h"

namespace qm::tb {
namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  return *a == *b;
}

Encoding EncodingOf(const char* name) {
  if (name == nullptr) return Encoding::kBinary;
  if (SameText(name, "unicode")) return Encoding::kUnicode;
  if (SameText(name, "utf-8")) return Encoding::kText;
  return Encoding::kBinary;
}

struct SerialGenerator {
  Mutex lock;
  std::uint32_t state GUARDED_BY(lock) = 1;
};

SerialGenerator& Serials() { return ProcessWide<SerialGenerator>(); }

}  // namespace

// The drain thread of a channel. It lives from the first DrainStart to the
// channel's end and reads the socket only between a Start and a Stop; a
// Stop interrupts its wait for a datagram through a waker, so that the
// exchange that stops it goes on at once.
class DrainThread {
 public:
  explicit DrainThread(TbChannel& ch)
      : ch_(ch),
        rx_(new char[udp::kMaxDatagram + 1]),
        scratch_(new char[udp::kMaxDatagram + 1]),
        spare_(new KeptMessage) {
    thread_ = Thread([this] { Run(); });
  }

  ~DrainThread() {
    {
      MutexLock lock(&mu_);
      exit_ = true;
      want_ = false;
    }
    waker_.Wake();
    cv_.NotifyAll();
    thread_.Join();
  }

  DrainThread(const DrainThread&) = delete;
  DrainThread& operator=(const DrainThread&) = delete;

  void Start() {
    {
      MutexLock lock(&mu_);
      want_ = true;
      session_ = true;
      kept_.reset();
    }
    cv_.NotifyAll();
  }

  // Every Start is ended by the thread, which writes the drain's last trace
  // line, whether or not it came to read anything.
  void Stop(std::unique_ptr<KeptMessage>* kept) {
    MutexLock lock(&mu_);
    if (session_) {
      want_ = false;
      waker_.Wake();
      cv_.NotifyAll();
      // Waits under the lock by design: the thread ends its read within the
      // waker's wake-up and takes no other lock, so the wait is short.
      cv_.Wait(&mu_, [this] {
        mu_.AssertHeld();
        return !session_ && !running_;
      });
    }
    std::unique_ptr<KeptMessage> k = std::move(kept_);
    if (kept && k && !TimeElapsed(k->arrived_ms, ch_.ack_timeout_ms)) *kept = std::move(k);
  }

  bool Draining() {
    MutexLock lock(&mu_);
    return running_;
  }

 private:
  void Run() {
    MutexLock lock(&mu_);
    for (;;) {
      if (exit_) break;
      if (!want_) {
        running_ = false;
        if (session_) {
          lock.Unlock();
          ch_.Trace(Which::kReceive, lines::kDrainEnded);
          lock.Lock();
          session_ = false;
          cv_.NotifyAll();
          continue;
        }
        cv_.Wait(&mu_);
        continue;
      }
      running_ = true;
      lock.Unlock();
      // Without a waker the wait is bounded instead, so that a stop still
      // takes effect within the socket's time-out.
      int ready = net::WaitReadableOrWoken(ch_.socket, waker_,
                                           waker_.Valid() ? -1 : kSocketTimeoutMs * 1000);
      if (ready == 2) {
        waker_.Clear();
      } else if (ready == 1) {
        ReadOne();
      } else if (ready < 0) {
        SleepMs(1);  // a socket that fails its waits must not make the loop spin
      }
      lock.Lock();
    }
    running_ = false;
    session_ = false;
    cv_.NotifyAll();
  }

  // Reads the datagram that is waiting; keeps it when it is a message for
  // the next read, else drops it.
  void ReadOne() {
    net::Ipv4 from;
    std::uint16_t port = 0;
    char* dg = rx_.get();
    int n = net::RecvFrom(ch_.socket, dg, udp::kMaxDatagram, &from, &port);
    if (n <= 0) return;
    dg[n] = '\0';
    ch_.Trace(Which::kReceive, dg);
    if (n <= kHeaderBytes) return;
    KeptMessage& m = *spare_;
    m.length_flag = 0;
    int rc = kTooShort;
    if (ch_.encoding == Encoding::kBinary) {
      rc = DecodeBinary(dg, n, &m.packet, &m.length_flag);
    } else if (ch_.encoding == Encoding::kText) {
      rc = DecodeText(dg, n, &m.packet, &m.length_flag, scratch_.get());
    }
    if (rc != kDecoded || m.packet.kind != kKindMessage || m.packet.length == 0) return;
    if (CheckChecksum(m.packet, m.length_flag, ch_.checksum_width) != 1) return;
    FormatDotted(from, m.from);
    m.from_port = port;
    if (ch_.delivered.IsCopy(m.from, m.from_port, m.packet)) return;
    m.arrived_ms = MonotonicMs();
    MutexLock lock(&mu_);
    // The latest message wins, as a read keeps the last one queued.
    std::swap(kept_, spare_);
    if (!spare_) spare_.reset(new KeptMessage);
  }

  TbChannel& ch_;
  Mutex mu_;
  CondVar cv_;
  bool want_ GUARDED_BY(mu_) = false;  // drain between Start and Stop
  bool session_ GUARDED_BY(mu_) = false;  // a Start whose end the thread has not written
  bool running_ GUARDED_BY(mu_) = false;  // the thread may be reading the socket
  bool exit_ GUARDED_BY(mu_) = false;
  net::Waker waker_;
  std::unique_ptr<char[]> rx_;
  std::unique_ptr<char[]> scratch_;
  std::unique_ptr<KeptMessage> kept_ GUARDED_BY(mu_);
  std::unique_ptr<KeptMessage> spare_;  // the thread's own
  Thread thread_;
};

void DeliveredMessage::Record(const char* sender, std::uint16_t sender_port, const TbPacket& p) {
  any = true;
  std::snprintf(from, sizeof from, "%s", sender);
  from_port = sender_port;
  serial = p.serial;
  length = p.length;
  std::memcpy(data, p.data, p.length);
}

bool DeliveredMessage::IsCopy(const char* sender, std::uint16_t sender_port,
                              const TbPacket& p) const {
  return any && p.serial == serial && p.length == length && sender_port == from_port &&
         std::strcmp(sender, from) == 0 && std::memcmp(p.data, data, length) == 0;
}

TbChannel::TbChannel() = default;

TbChannel::~TbChannel() {
  // The drain thread works on this record: it ends first.
  std::unique_ptr<DrainThread> d;
  {
    MutexLock lock(&control);
    d = std::move(drain);
  }
}

Peer TbChannel::GetPeer() const {
  MutexLock lock(&peer_lock_);
  return peer_;
}

void TbChannel::SetPeer(const char* address, std::uint16_t port) {
  MutexLock lock(&peer_lock_);
  std::snprintf(peer_.address, sizeof peer_.address, "%s", address ? address : "");
  peer_.port = port;
}

SessionTable<TbChannel>& Channels() { return ProcessWide<SessionTable<TbChannel>>(); }

ChannelPtr FindChannel(int socket) {
  return Channels().FindFirst([socket](const TbChannel& c) { return c.socket == socket; });
}

bool SameHostText(const std::string& a, const char* b) { return SameText(a.c_str(), b); }

std::uint16_t AttemptCount(int attempt_setting) {
  if (attempt_setting >= 0 && attempt_setting <= 2) return static_cast<std::uint16_t>(attempt_setting);
  return static_cast<std::uint16_t>(static_cast<unsigned>(attempt_setting) + 1u);
}

int OpenChannel(const char* local_host, int local_port, int packet_limit, int attempt_setting,
                int ack_timeout_ms, int checksum_width, const char* encoding_name) {
  if (local_port > kMaxLocalPort) return kPortOutOfRange;
  const auto port = static_cast<std::uint16_t>(local_port & 0xFFFF);
  auto clash = [&](const TbChannel& c) {
    return local_host != nullptr && c.local_port == port && SameHostText(c.local_host, local_host);
  };
  if (Channels().FindFirst(clash)) return kAlreadyOpen;
  // A limit of 0 or less could never carry a byte: refused like one too large.
  if (packet_limit > kMaxData || packet_limit <= 0) return kBadPacketSize;

  // The open's own start of the socket library stays with the channel; a
  // failed open gives it back.
  net::Startup(2, 0);
  char resolved[16];
  if (ResolveHostAddress(local_host, resolved) != kResolveOk) {
    net::Cleanup();
    return kBadLocalAddress;
  }
  auto ch = std::make_shared<TbChannel>();
  ch->encoding = EncodingOf(encoding_name);
  ch->checksum_width = static_cast<std::uint16_t>(checksum_width & 0xFFFF);
  ResetChannel(*ch);
  ch->local_host = local_host;
  int s = udp::Open(resolved, local_port, kSocketTimeoutMs);
  if (s <= 0) {
    net::Cleanup();
    return kSocketOpenFailed;
  }
  ch->socket = s;
  ch->packet_limit = packet_limit;
  ch->ack_timeout_ms = ack_timeout_ms;
  ch->attempts = AttemptCount(attempt_setting);
  SeedSerials(static_cast<std::uint32_t>(std::time(nullptr)));
  std::snprintf(ch->trace.port_text, sizeof ch->trace.port_text, "%u", static_cast<unsigned>(port));
  ch->local_port = port;
  bool appended = false;
  try {
    OpenTraceLog(&ch->trace);
    appended = Channels().AppendUnless(ch, clash);
  } catch (...) {
  }
  if (!appended) {
    // Another thread opened the same endpoint meanwhile (or memory ran out).
    udp::Close(s);
    net::Cleanup();
    return kAlreadyOpen;
  }
  return s;
}

int CloseChannel(int socket) {
  ChannelPtr ch = FindChannel(socket);
  if (!ch) return kBadHandle;
  DrainStop(*ch);
  HaltWorker(*ch);
  // Only the close that removed the channel closes its socket.
  if (!Channels().Remove(ch.get())) return kBadHandle;
  std::unique_ptr<DrainThread> drain;
  {
    MutexLock lock(&ch->control);
    ch->closed = true;
    drain = std::move(ch->drain);
  }
  drain.reset();  // the thread ends before its socket is closed
  udp::Close(ch->socket);
  ch->socket = net::kInvalidHandle;
  return 1;
}

void ResetChannel(TbChannel& ch, std::int16_t state) {
  MutexLock lock(&ch.control);
  ResetChannelLocked(ch, state);
}

void ResetChannelLocked(TbChannel& ch, std::int16_t state) {
  if (ch.worker) {
    // The worker set its final state as its last step; it is ending.
    if (ch.worker->thread.IsCurrent()) {
      ch.worker->thread.Detach();
    } else {
      // Under the lock by design: the worker has set its final state, its
      // last step, so it is ending and takes no lock on its way out.
      ch.worker->thread.Join();
    }
    ch.worker.reset();
  }
  std::int64_t now = MonotonicMs();
  ch.SetPeer("", 0);
  ch.last_result = 0;
  ch.serial = 0;
  ch.counter = 0;
  ch.total_size = 0;
  ch.bytes_done = -1;
  ch.activity_ms = now;
  ch.start_ms = now;
  std::memset(ch.file_path, 0, sizeof ch.file_path);
  std::memset(ch.data, 0, sizeof ch.data);
  ch.data_length = 0;
  ch.state = state;
}

int ClaimChannel(TbChannel& ch, std::int16_t state) {
  std::int16_t current = ch.state.load();
  do {
    if (IsBusy(current)) return current;
  } while (!ch.state.compare_exchange_weak(current, state));
  return 0;
}

void HaltWorker(TbChannel& ch) {
  MutexLock lock(&ch.control);
  if (!ch.worker) return;
  ch.worker->halt->Set();
  // Joined under the lock by design: the worker polls its halt event every
  // millisecond and takes ch.control only through ResetChannel, which it
  // does not call once halted.
  ch.worker->thread.Join();
  ResetChannelLocked(ch);
}

void DrainStart(const ChannelPtr& ch) {
  MutexLock lock(&ch->control);
  if (ch->closed || (ch->worker && IsBusy(ch->state))) return;
  try {
    if (!ch->drain) ch->drain = std::make_unique<DrainThread>(*ch);
  } catch (...) {
    // No thread: late datagrams wait in the socket for the next exchange.
    return;
  }
  ch->drain->Start();
}

void DrainStop(TbChannel& ch, std::unique_ptr<KeptMessage>* kept) {
  if (kept) kept->reset();
  MutexLock lock(&ch.control);
  // Waits for the drain under ch.control by design: the drain thread never
  // takes ch.control, and a close must not free the drain meanwhile.
  if (ch.drain) ch.drain->Stop(kept);
}

bool Draining(TbChannel& ch) {
  MutexLock lock(&ch.control);
  return ch.drain && ch.drain->Draining();
}

std::uint16_t NextSerial() {
  SerialGenerator& g = Serials();
  MutexLock lock(&g.lock);
  g.state = g.state * 214013u + 2531011u;
  return static_cast<std::uint16_t>((g.state >> 16) & 0x7FFF);
}

void SeedSerials(std::uint32_t seed) {
  SerialGenerator& g = Serials();
  MutexLock lock(&g.lock);
  g.state = seed;
}

bool TimeElapsed(std::int64_t stamp_ms, int limit_ms) {
  if (limit_ms < 0) return false;
  return MonotonicMs() - stamp_ms >= limit_ms;
}

}  // namespace qm::tb

extern "C" {

QM_API int QM_CALL TB_OpenSocket(const char* local_host, int local_port, int packet_size,
                                 int attempts, int ack_timeout_ms, int checksum_width,
                                 const char* encoding) {
  return qm::Guarded<int>(qm::tb::kSocketOpenFailed, [&] {
    return qm::tb::OpenChannel(local_host, local_port, packet_size, attempts, ack_timeout_ms,
                               checksum_width, encoding);
  });
}

QM_API int QM_CALL TB_CloseSocket(int socket) {
  return qm::Guarded<int>(qm::tb::kBadHandle, [&] { return qm::tb::CloseChannel(socket); });
}

}  // extern "C"
