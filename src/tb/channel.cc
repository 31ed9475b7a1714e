#include "tb/channel.h"

#include <cstdio>
#include <cstring>
#include <bitset>
#include <chrono>
#include <ctime>
#include <thread>

#include "frame/export.h"
#include "frame/resolve.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/random.h"
#include "tb/crc.h"
#include "tb/exchange.h"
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

// splitmix64 over a seed from the system's unpredictable source: the
// serials of one process follow no clock, and those of two processes are
// unrelated.
struct SerialGenerator {
  Mutex lock;
  bool seeded GUARDED_BY(lock) = false;
  std::uint64_t state GUARDED_BY(lock) = 0;
  std::uint16_t recent[kRecentSerials] GUARDED_BY(lock) = {};  // a ring
  int recent_count GUARDED_BY(lock) = 0;
  int recent_next GUARDED_BY(lock) = 0;
  std::bitset<32768> in_recent GUARDED_BY(lock);

  std::uint64_t Next() REQUIRES(lock) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  void Seed(std::uint64_t seed) REQUIRES(lock) {
    state = seed;
    seeded = true;
    recent_count = 0;
    recent_next = 0;
    in_recent.reset();
  }
};

SerialGenerator& Serials() { return ProcessWide<SerialGenerator>(); }

// The endpoints closed lately with a drain running, and when.
struct RecentCloses {
  static constexpr int kEntries = 16;
  struct Entry {
    std::string host;
    std::uint16_t port = 0;
    std::int64_t closed_ms = 0;
  };
  Mutex lock;
  Entry entries[kEntries] GUARDED_BY(lock);
  int next GUARDED_BY(lock) = 0;

  void Record(const std::string& host, std::uint16_t port, std::int64_t now) {
    MutexLock l(&lock);
    for (Entry& e : entries) {
      if (e.port == port && SameText(e.host.c_str(), host.c_str())) {
        e.closed_ms = now;
        return;
      }
    }
    entries[next] = Entry{host, port, now};
    next = (next + 1) % kEntries;
  }
  std::int64_t Find(const char* host, std::uint16_t port) {
    MutexLock l(&lock);
    for (const Entry& e : entries) {
      if (e.closed_ms != 0 && e.port == port && SameText(e.host.c_str(), host)) return e.closed_ms;
    }
    return 0;
  }
};

RecentCloses& Closes() { return ProcessWide<RecentCloses>(); }

}  // namespace

// The drain thread of a channel. It lives from the first DrainStart to the
// channel's end. Who may read the socket is one atomic state: off (an
// exchange or a worker holds the socket), idle (the drain may read) or
// busy (the drain is handling a datagram). An exchange takes the socket
// with a compare-and-swap from idle to off, and gives it back with a
// store; only when the drain thread parked itself, because it found the
// socket taken, does giving it back wake it.
class DrainThread {
 public:
  explicit DrainThread(TbChannel& ch)
      : ch_(ch),
        x_(ChannelPtr(ChannelPtr(), &ch)),  // the channel owns this thread: no owning pointer
        rx_(new char[udp::kMaxDatagram + 1]) {
    thread_ = Thread([this] { Run(); });
  }

  ~DrainThread() {
    Stop();
    exiting_ = true;
    {
      MutexLock lock(&mu_);
      exit_ = true;
    }
    waker_.Wake();
    cv_.NotifyAll();
    thread_.Join();
  }

  DrainThread(const DrainThread&) = delete;
  DrainThread& operator=(const DrainThread&) = delete;

  void Start() {
    state_.store(kDrainIdle);
    if (parked_.load()) {
      MutexLock lock(&mu_);
      cv_.NotifyAll();
    }
  }

  // Every Start is ended by a Stop that writes the drain's last trace
  // line, whether or not it came to read anything.
  bool Stop() {
    for (;;) {
      int s = state_.load();
      if (s == kDrainOff) return false;
      if (s == kDrainIdle) {
        if (state_.compare_exchange_weak(s, kDrainOff)) break;
        continue;
      }
      std::this_thread::yield();  // a datagram in hand: done in microseconds
    }
    ch_.Trace(Which::kReceive, lines::kDrainEnded);
    return true;
  }

  bool Draining() const { return state_.load() != kDrainOff; }

 private:
  enum : int { kDrainOff = 0, kDrainIdle = 1, kDrainBusy = 2 };
  static constexpr int kSpinUs = 200;

  void Run() {
    for (;;) {
      if (state_.load() == kDrainOff) {
        // An exchange holds the socket. Exchanges of short messages end in
        // microseconds: a short wait for the socket to come back spares
        // both sides the system calls of parking and waking.
        const auto spin_until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinUs);
        while (state_.load() == kDrainOff && !exiting_.load() &&
               std::chrono::steady_clock::now() < spin_until) {
          std::this_thread::yield();
        }
        if (state_.load() != kDrainOff) continue;
        MutexLock lock(&mu_);
        parked_.store(true);
        cv_.Wait(&mu_, [this] {
          mu_.AssertHeld();
          return exit_ || state_.load() != kDrainOff;
        });
        parked_.store(false);
        if (exit_) return;
        continue;
      }
      if (exiting_.load()) return;
      // Without a waker the wait is bounded instead, so that the end of
      // the channel still takes effect within the socket's time-out.
      int ready = net::WaitReadableOrWoken(ch_.socket, waker_,
                                           waker_.Valid() ? -1 : kSocketTimeoutMs * 1000);
      if (ready == 2) {
        waker_.Clear();
        continue;
      }
      if (ready < 0) {
        SleepMs(1);  // a socket that fails its waits must not make the loop spin
        continue;
      }
      if (ready != 1) continue;
      int idle = kDrainIdle;
      if (!state_.compare_exchange_strong(idle, kDrainBusy)) continue;  // an exchange took it
      ReadOne();
      state_.store(kDrainIdle);
    }
  }

  // Reads the datagram that is waiting, if an exchange has not taken it.
  void ReadOne() {
    net::Ipv4 from;
    std::uint16_t port = 0;
    char* dg = rx_.get();
    int n = net::RecvFromQueued(ch_.socket, dg, udp::kMaxDatagram, &from, &port);
    if (n <= 0) return;
    dg[n] = '\0';
    ch_.Trace(Which::kReceive, dg);
    HandleBetweenExchanges(x_, dg, n, from, port);
  }

  TbChannel& ch_;
  Exchange x_;
  Mutex mu_;
  CondVar cv_;
  std::atomic<int> state_{kDrainOff};
  std::atomic<bool> parked_{false};
  std::atomic<bool> exiting_{false};
  bool exit_ GUARDED_BY(mu_) = false;
  net::Waker waker_;
  std::unique_ptr<char[]> rx_;
  Thread thread_;
};

namespace {

// What tells one message's data from another's: the checksum the packet
// carries, which its test showed to be that of its data, or, for a packet
// without one, the CRC-32 of the data.
std::uint32_t Fingerprint(const TbPacket& p) {
  if (p.CarriesNoChecksum()) return Crc32(p.data, p.length);
  std::uint64_t v = 0;
  for (char c : p.checksum) v = v * 10 + static_cast<unsigned>(c - '0');
  return static_cast<std::uint32_t>(v) ^ static_cast<std::uint32_t>(v >> 32);
}

}  // namespace

void DeliveryLog::Record(const char* sender, std::uint16_t sender_port, const TbPacket& p,
                         int listen_ms, std::int64_t now_ms) {
  net::Ipv4 a;
  ParseDotted(sender, &a);
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % kEntries;
  e.used = true;
  e.address = PackAddress(a);
  e.port = sender_port;
  e.serial = p.serial;
  e.length = p.length;
  e.data_crc = Fingerprint(p);
  e.until_ms = now_ms + (listen_ms > 0 ? listen_ms : 0) + late_copy_ms_;
}

bool DeliveryLog::IsCopy(const char* sender, std::uint16_t sender_port, const TbPacket& p,
                         std::int64_t now_ms) const {
  net::Ipv4 a;
  ParseDotted(sender, &a);
  const std::uint32_t address = PackAddress(a);
  bool crc_known = false;
  std::uint32_t crc = 0;
  for (const Entry& e : entries_) {
    if (!e.used || e.serial != p.serial || e.port != sender_port || e.address != address ||
        e.length != p.length || e.until_ms < now_ms) {
      continue;
    }
    if (!crc_known) {
      crc = Fingerprint(p);
      crc_known = true;
    }
    if (e.data_crc == crc) return true;
  }
  return false;
}

void DeliveryLog::Clear() {
  for (Entry& e : entries_) e = Entry();
  next_ = 0;
}

KnownReaders& Readers() { return ProcessWide<KnownReaders>(); }

void KnownReaders::Confirm(std::uint32_t address, std::uint16_t port, std::int64_t now_ms) {
  MutexLock lock(&lock_);
  Entry* slot = nullptr;
  for (Entry& e : entries_) {
    if (e.used && e.address == address && e.port == port) {
      slot = &e;
      break;
    }
    if (!slot && !e.used) slot = &e;
  }
  if (!slot) {  // full: the one confirmed longest ago goes
    slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.confirmed_ms < slot->confirmed_ms) slot = &e;
    }
  }
  slot->used = true;
  slot->address = address;
  slot->port = port;
  slot->confirmed_ms = now_ms;
}

void KnownReaders::Forget(std::uint32_t address, std::uint16_t port) {
  MutexLock lock(&lock_);
  for (Entry& e : entries_) {
    if (e.used && e.address == address && e.port == port) e = Entry();
  }
}

bool KnownReaders::Keeps(std::uint32_t address, std::uint16_t port, std::int64_t now_ms) const {
  MutexLock lock(&lock_);
  for (const Entry& e : entries_) {
    if (e.used && e.address == address && e.port == port) return now_ms - e.confirmed_ms < kTrustMs;
  }
  return false;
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

std::uint32_t PackAddress(const net::Ipv4& a) {
  return static_cast<std::uint32_t>(a.a[0]) << 24 | static_cast<std::uint32_t>(a.a[1]) << 16 |
         static_cast<std::uint32_t>(a.a[2]) << 8 | a.a[3];
}

bool SameHostText(const std::string& a, const char* b) { return SameText(a.c_str(), b); }

std::uint16_t AttemptCount(int attempt_setting) {
  if (attempt_setting >= 0 && attempt_setting <= 2)
    return static_cast<std::uint16_t>(attempt_setting);
  // The count has 16 bits: a setting of 65535 or more would wrap to few or
  // no sends, so it gives the most there are.
  if (attempt_setting >= 0xFFFF) return 0xFFFF;
  return static_cast<std::uint16_t>(static_cast<unsigned>(attempt_setting) + 1u);
}

int OpenChannel(const char* local_host, int local_port, int packet_limit, int attempt_setting,
                int ack_timeout_ms, int checksum_width, const char* encoding_name) {
  // A negative port would bind its low 16 bits (-1: 65535).
  if (local_port > kMaxLocalPort || local_port < 0) return kPortOutOfRange;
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
  if (std::int64_t closed = Closes().Find(local_host, port)) {
    ch->reopen_pace_until = closed + kReopenPaceMs;
  }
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
  if (DrainStop(*ch)) Closes().Record(ch->local_host, ch->local_port, MonotonicMs());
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
    if (ch.worker->thread.IsCurrent()) {
      ch.worker->thread.Detach();
      ch.worker.reset();
    } else if (ch.answering_copies) {
      // A reception that ended whole answers copies of its last block on:
      // it reads the socket, but no field of the exchange.
      StopAnsweringLocked(ch);
      ch.answering = std::move(ch.worker);
    } else {
      // Under the lock by design: the worker has set its final state, its
      // last step, so it is ending and takes no lock on its way out.
      ch.worker->thread.Join();
      ch.worker.reset();
    }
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
  StopAnsweringLocked(ch);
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

bool DrainStop(TbChannel& ch) {
  MutexLock lock(&ch.control);
  // Takes the socket from the drain under ch.control by design: the drain
  // thread never takes ch.control, and a close must not free the drain
  // meanwhile.
  bool was = ch.drain && ch.drain->Stop();
  ch.drain_was_running = was;
  // A reception that ended may still read the socket to answer copies of
  // its last block: every exchange stops it first.
  StopAnsweringLocked(ch);
  if (ch.worker && ch.answering_copies) {
    ch.worker->halt->Set();
    ch.worker->thread.Join();
  }
  return was;
}

void StopAnsweringLocked(TbChannel& ch) {
  if (!ch.answering) return;
  ch.answering->halt->Set();
  ch.answering->thread.Join();
  ch.answering.reset();
}

bool Draining(TbChannel& ch) {
  MutexLock lock(&ch.control);
  return ch.drain && ch.drain->Draining();
}

std::uint16_t NextSerial() {
  SerialGenerator& g = Serials();
  MutexLock lock(&g.lock);
  if (!g.seeded) {
    std::uint64_t seed = 0;
    if (!SystemRandom(&seed, sizeof seed)) {
      // No system source: at least unlike any other process started now.
      seed = SystemTime100ns() ^ (static_cast<std::uint64_t>(MonotonicMs()) << 20) ^
             reinterpret_cast<std::uintptr_t>(&g);
    }
    g.Seed(seed);
  }
  std::uint16_t serial;
  do {
    serial = static_cast<std::uint16_t>(g.Next() & 0x7FFF);
  } while (g.in_recent[serial]);
  if (g.recent_count == kRecentSerials) {
    g.in_recent[g.recent[g.recent_next]] = false;
  } else {
    ++g.recent_count;
  }
  g.recent[g.recent_next] = serial;
  g.recent_next = (g.recent_next + 1) % kRecentSerials;
  g.in_recent[serial] = true;
  return serial;
}

void SeedSerials(std::uint64_t seed) {
  SerialGenerator& g = Serials();
  MutexLock lock(&g.lock);
  g.Seed(seed);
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
