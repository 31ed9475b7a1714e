#include "tb/channel.h"

#include <cstdio>
#include <cstring>
#include <ctime>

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

void DrainLoop(const ChannelPtr& ch, char* datagram) {
  char from[16];
  short from_port = 0;
  while (ch->drain_flag.load()) {
    if (udp::Read(ch->socket, from, &from_port, datagram) > 0) {
      ch->Trace(Which::kReceive, datagram);
    }
    SleepMs(kDrainPauseMs);
  }
  ch->Trace(Which::kReceive, lines::kDrainEnded);
}

struct SerialGenerator {
  std::mutex lock;
  std::uint32_t state = 1;  // GUARDED_BY(lock)
};

SerialGenerator& Serials() { return ProcessWide<SerialGenerator>(); }

}  // namespace

Peer TbChannel::GetPeer() const {
  std::lock_guard<std::mutex> lock(peer_lock_);
  return peer_;
}

void TbChannel::SetPeer(const char* address, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(peer_lock_);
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
  if (packet_limit > kMaxData || packet_limit <= 0) return kPacketTooLong;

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
  if (!ch) return kInvalidHandle;
  DrainStop(*ch);
  HaltWorker(*ch);
  // Only the close that removed the channel closes its socket.
  if (!Channels().Remove(ch.get())) return kInvalidHandle;
  udp::Close(ch->socket);
  ch->socket = 0;
  return 1;
}

void ResetChannel(TbChannel& ch, std::int16_t state) {
  std::lock_guard<std::mutex> lock(ch.control);
  ResetChannelLocked(ch, state);
}

void ResetChannelLocked(TbChannel& ch, std::int16_t state) {
  if (ch.worker) {
    // The worker set its final state as its last step; it is ending.
    if (ch.worker->thread.IsCurrent()) {
      ch.worker->thread.Detach();
    } else {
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
  std::lock_guard<std::mutex> lock(ch.control);
  if (!ch.worker) return;
  ch.worker->halt->Set();
  ch.worker->thread.Join();
  ResetChannelLocked(ch);
}

void DrainStart(const ChannelPtr& ch) {
  std::lock_guard<std::mutex> lock(ch->control);
  if (ch->drain || (ch->worker && IsBusy(ch->state))) return;
  ch->drain_flag = true;
  try {
    std::unique_ptr<char[]> datagram(new char[udp::kMaxDatagram + 1]);
    ch->drain = std::make_unique<Thread>(
        [ch, datagram = std::move(datagram)] { DrainLoop(ch, datagram.get()); });
  } catch (...) {
    // No thread: late datagrams wait in the socket for the next exchange.
    ch->drain_flag = false;
  }
}

void DrainStop(TbChannel& ch) {
  std::unique_ptr<Thread> drain;
  {
    std::lock_guard<std::mutex> lock(ch.control);
    if (!ch.drain) return;
    ch.drain_flag = false;
    drain = std::move(ch.drain);
  }
  SleepMs(kDrainStopWaitMs);
  drain->Join();
}

std::uint16_t NextSerial() {
  SerialGenerator& g = Serials();
  std::lock_guard<std::mutex> lock(g.lock);
  g.state = g.state * 214013u + 2531011u;
  return static_cast<std::uint16_t>((g.state >> 16) & 0x7FFF);
}

void SeedSerials(std::uint32_t seed) {
  SerialGenerator& g = Serials();
  std::lock_guard<std::mutex> lock(g.lock);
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
  return qm::Guarded<int>(qm::tb::kInvalidHandle, [&] { return qm::tb::CloseChannel(socket); });
}

}  // extern "C"
