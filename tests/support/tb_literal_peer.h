// A datagram-channel peer built exactly to the original protocol, for the
// tests that hold this library to what such peers give each other. Built
// on a raw socket and the test's own wire codec, not on the library.
// Text-form data must be ASCII (see tb_wire.h).
//
// What such a peer does that matters to its partner:
//  - every exchange after the first one since the open starts by stopping
//    its drain thread: the flag is cleared, then a fixed half-second pause;
//  - between exchanges its drain thread reads and drops whatever arrives
//    (10 ms reads, 10 ms sleeps);
//  - each open seeds the process-wide serial generator with the time in
//    seconds, so a channel reopened within a second draws the same serials;
//  - a read takes every datagram already queued and keeps the last
//    message among them, with no copy filter; it acknowledges with "1" and
//    number 0, up to its attempt count;
//  - a send tries its attempt count of times, each waiting the time-out;
//  - files go stop-and-wait, the receiver answering no repeated block.
#ifndef QM_TESTS_SUPPORT_TB_LITERAL_PEER_H_
#define QM_TESTS_SUPPORT_TB_LITERAL_PEER_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "support/raw_udp.h"
#include "support/tb_wire.h"
#include "support/testenv.h"

namespace qmtest {

// The process-wide generator that every open seeds with the time in
// seconds (the C runtime's linear congruential rand).
class LiteralRandom {
 public:
  static void Seed(std::uint32_t s) {
    std::lock_guard<std::mutex> lock(Mu());
    State() = s;
  }
  static int Next() {
    std::lock_guard<std::mutex> lock(Mu());
    State() = State() * 214013u + 2531011u;
    return static_cast<int>((State() >> 16) & 0x7FFF);
  }

 private:
  static std::uint32_t& State() {
    static std::uint32_t s = 1;
    return s;
  }
  static std::mutex& Mu() {
    static std::mutex m;
    return m;
  }
};

class LiteralPeer {
 public:
  static constexpr int kDrainStopPauseMs = 500;

  // `attempt_setting` as TB_OpenSocket takes it: 0, 1, 2 as they are, any
  // other value plus one.
  LiteralPeer(const std::string& host, int& port, bool text, int width, int attempt_setting,
              int timeout_ms)
      : host_(host),
        raw_(host, port),
        text_(text),
        width_(width),
        attempts_(attempt_setting >= 0 && attempt_setting <= 2 ? attempt_setting
                                                               : attempt_setting + 1),
        timeout_ms_(timeout_ms) {
    raw_.SetReceiveTimeout(10);
    LiteralRandom::Seed(static_cast<std::uint32_t>(std::time(nullptr)));
  }
  ~LiteralPeer() { StopDrain(); }
  LiteralPeer(const LiteralPeer&) = delete;
  LiteralPeer& operator=(const LiteralPeer&) = delete;

  bool Bound() const { return raw_.Bound(); }
  int port() const { return raw_.port(); }
  // Datagrams the drain thread read and dropped so far.
  int dropped() const { return dropped_.load(); }
  // The serial of the last message or file this peer sent.
  int last_serial() const { return last_serial_; }
  // acknowledgements of messages are not sent.

  // TB_SendShortMsg: 1 confirmed, 74 no acknowledgement, -41 the reader's
  // checksum test failed, 0 with no attempts.
  int Send(const std::string& to_host, int to_port, const std::string& data) {
    StopDrain();
    last_serial_ = LiteralRandom::Next();
    int result = SendWithAck(to_host, to_port, wire::Make(4, last_serial_, 0, data, width_));
    StartDrain();
    return result;
  }

  // TB_ReadShortMsg: 1 with the message in *data, 0 none, 121 or 122 its
  // check failed, 72 no acknowledgement could be sent.
  int Read(int wait_ms, std::string* data, int* from_port = nullptr) {
    StopDrain();
    const std::int64_t started = NowMs();
    bool held = false;
    wire::Packet m;
    int sender = 0;
    std::string sender_host;
    while (NowMs() - started < wait_ms) {
      std::string dg, from;
      int port = 0;
      if (!raw_.ReceiveOnce(&dg, &port, &from)) {
        if (held) break;
        qm::SleepMs(1);
        continue;
      }
      wire::Packet p;
      if (dg.size() <= 20 || !wire::Decode(dg, text_, &p) || p.kind != 4) continue;
      // The last message packet queued is held; one of no data counts as none.
      m = p;
      sender = port;
      sender_host = from;
      held = !p.data.empty();
    }
    int result = 0;
    if (held) {
      result = Check(m);
      if (result != 1) {
        raw_.SendTo(sender_host, sender,
                    wire::Encode(wire::Make(5, m.serial, m.number, "0", width_), text_));
      } else {
        *data = m.data;
        if (from_port) *from_port = sender;
        // Up to the attempt count until one send succeeds: on loopback the
        // first does; with no attempts none goes.
        if (attempts_ > 0) {
          raw_.SendTo(sender_host, sender,
                      wire::Encode(wire::Make(5, m.serial, 0, "1", width_), text_));
        }
      }
    }
    StartDrain();
    return result;
  }

  // TB_StartSend and its worker, run to the end: 78, 74, 75 or -41.
  int SendFile(const std::string& to_host, int to_port, const std::string& content, int limit) {
    StopDrain();
    last_serial_ = LiteralRandom::Next();
    int rc = SendWithAck(to_host, to_port,
                         wire::Make(128, last_serial_, 0, std::to_string(content.size()), width_));
    if (rc != 1) return rc == -41 ? -41 : 74;
    int counter = 0;
    for (size_t done = 0; done < content.size();) {
      qm::SleepMs(1);
      size_t n = std::min(content.size() - done, static_cast<size_t>(limit));
      ++counter;
      rc = SendWithAck(to_host, to_port,
                       wire::Make(128, last_serial_, counter, content.substr(done, n), width_));
      if (rc != 1) return rc == -41 ? -41 : 74;
      done += n;
    }
    return 78;
  }

  // TB_StartRev and its worker, run to the end (or for at most bound_ms
  // while no description came): 78 with the file in *content, 74, 121.
  int ReceiveFile(std::string* content, int bound_ms = 15000) {
    StopDrain();
    const std::int64_t started = NowMs();
    bool described = false;
    std::string peer_host;
    int peer_port = 0, serial = 0, counter = 0;
    long long total = 0;
    std::int64_t activity = 0;
    content->clear();
    for (;;) {
      qm::SleepMs(1);
      if (described && static_cast<long long>(content->size()) == total && total != 0) return 78;
      if (described && NowMs() - activity >= timeout_ms_) return 74;
      if (!described && NowMs() - started >= bound_ms) return 74;
      std::string dg, from;
      int port = 0;
      if (!raw_.ReceiveOnce(&dg, &port, &from)) continue;
      wire::Packet p;
      if (dg.size() <= 20 || !wire::Decode(dg, text_, &p) || p.kind != 128) continue;
      if (!described) {
        if (p.number != 0) {
          raw_.SendTo(from, port, wire::Encode(wire::Make(5, p.serial, p.number, "75", 32), text_));
          continue;
        }
      } else {
        if (from != peer_host || port != peer_port) continue;
        if (p.number != 0 && p.serial != serial) continue;
        if (p.number != 0 && p.number != counter + 1) continue;  // a repeated block is not answered
      }
      if (Check(p) != 1) {
        raw_.SendTo(from, port,
                    wire::Encode(wire::Make(5, p.serial, p.number, "0", width_), text_));
        return 121;
      }
      if (p.number == 0) {
        described = true;
        peer_host = from;
        peer_port = port;
        serial = p.serial;
        counter = 0;
        total = std::atoll(p.data.c_str());
        content->clear();
      } else {
        *content += p.data;
        counter = p.number;
      }
      raw_.SendTo(peer_host, peer_port,
                  wire::Encode(wire::Make(5, serial, counter, "1", width_), text_));
      activity = NowMs();
    }
  }

 private:
  int Check(const wire::Packet& p) const {
    if (p.checksum == "000000000000") {
      return text_ && p.declared != static_cast<int>(p.data.size()) ? 122 : 1;
    }
    return p.checksum == wire::Digits(p.data, width_) ? 1 : 121;
  }

  // SendWithAck: 1 confirmed, 74 no acknowledgement, -41 refused, 0 with
  // no attempts.
  int SendWithAck(const std::string& to_host, int to_port, const wire::Packet& packet) {
    int result = 0;
    const std::string dg = wire::Encode(packet, text_);
    for (int attempt = 0; attempt < attempts_; ++attempt) {
      raw_.SendTo(to_host, to_port, dg);
      const std::int64_t sent_at = NowMs();
      result = 74;
      for (;;) {
        if (NowMs() - sent_at >= timeout_ms_) break;
        std::string in;
        int from_port = 0;
        std::string from;
        wire::Packet ack;
        if (raw_.ReceiveOnce(&in, &from_port, &from) && in.size() > 20 &&
            wire::Decode(in, text_, &ack) && ack.kind == 5 && from_port == to_port &&
            ack.serial == packet.serial && ack.number == packet.number) {
          int value = std::atoi(ack.data.c_str());
          if (value == 0) return -41;
          return 1;
        }
        qm::SleepMs(1);
      }
    }
    return result;
  }

  void StartDrain() {
    drain_flag_ = true;
    drain_ = std::thread([this] {
      while (drain_flag_) {
        std::string dg;
        if (raw_.ReceiveOnce(&dg)) ++dropped_;
        qm::SleepMs(10);
      }
    });
  }

  void StopDrain() {
    if (!drain_.joinable()) return;
    drain_flag_ = false;
    qm::SleepMs(kDrainStopPauseMs);
    drain_.join();
  }

  std::string host_;
  RawUdp raw_;
  bool text_;
  int width_;
  int attempts_;
  int timeout_ms_;
  int last_serial_ = -1;
  std::atomic<bool> drain_flag_{false};
  std::atomic<int> dropped_{0};
  std::thread drain_;
};

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_TB_LITERAL_PEER_H_
