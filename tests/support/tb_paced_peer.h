// A datagram-channel peer that exchanges short messages as the first
// implementations of the protocol did, for interoperation tests: every
// exchange starts by stopping its drain thread with a fixed half-second
// pause, and between exchanges the drain thread reads whatever arrives and
// drops it (a message that comes while the host is between two reads is
// lost). Built on a raw socket and the test's own wire codec, not on the
// library. Text-form data must be ASCII (see tb_wire.h).
#ifndef QM_TESTS_SUPPORT_TB_PACED_PEER_H_
#define QM_TESTS_SUPPORT_TB_PACED_PEER_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "support/raw_udp.h"
#include "support/tb_wire.h"
#include "support/testenv.h"

namespace qmtest {

class PacedPeer {
 public:
  static constexpr int kDrainStopPauseMs = 500;

  PacedPeer(const std::string& host, int& port, bool text, int width, int attempts,
            int timeout_ms)
      : raw_(host, port), text_(text), width_(width), attempts_(attempts),
        timeout_ms_(timeout_ms) {
    raw_.SetReceiveTimeout(10);
  }
  ~PacedPeer() { StopDrain(); }
  PacedPeer(const PacedPeer&) = delete;
  PacedPeer& operator=(const PacedPeer&) = delete;

  bool Bound() const { return raw_.Bound(); }
  int port() const { return raw_.port(); }
  // Datagrams the drain thread read and dropped so far.
  int dropped() const { return dropped_.load(); }

  // Sends a message and waits for its acknowledgement, sending it again on
  // time-out up to the attempt count: 1 confirmed, 74 no acknowledgement,
  // -41 the reader's checksum test failed.
  int Send(const std::string& to_host, int to_port, const std::string& data) {
    StopDrain();
    int result = 74;
    const int serial = std::rand() % 32768;
    for (int attempt = 0; attempt < attempts_ && result == 74; ++attempt) {
      raw_.SendTo(to_host, to_port, wire::Encode(wire::Make(4, serial, 0, data, width_), text_));
      const std::int64_t sent_at = NowMs();
      while (NowMs() - sent_at < timeout_ms_) {
        std::string dg;
        int from_port = 0;
        wire::Packet ack;
        if (!raw_.ReceiveOnce(&dg, &from_port)) {
          qm::SleepMs(1);
          continue;
        }
        if (!wire::Decode(dg, text_, &ack) || ack.kind != 5 || from_port != to_port ||
            ack.serial != serial || ack.number != 0) {
          continue;
        }
        result = std::atoi(ack.data.c_str()) == 0 ? -41 : 1;
        break;
      }
    }
    StartDrain();
    return result;
  }

  // Waits up to wait_ms for a message; takes every datagram already queued
  // and keeps the last message among them; checks and acknowledges it.
  // 1 with the message in *data, 0 none, 121 its checksum failed.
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
      if (!wire::Decode(dg, text_, &p) || p.kind != 4 || p.data.empty()) continue;
      m = p;
      sender = port;
      sender_host = from;
      held = true;
    }
    int result = 0;
    if (held) {
      bool good = m.checksum == "000000000000" || m.checksum == wire::Digits(m.data, width_);
      raw_.SendTo(sender_host, sender, wire::Encode(wire::Make(5, m.serial, 0, good ? "1" : "0", width_), text_));
      if (good) {
        *data = m.data;
        if (from_port) *from_port = sender;
      }
      result = good ? 1 : 121;
    }
    StartDrain();
    return result;
  }

 private:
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

  RawUdp raw_;
  bool text_;
  int width_;
  int attempts_;
  int timeout_ms_;
  std::atomic<bool> drain_flag_{false};
  std::atomic<int> dropped_{0};
  std::thread drain_;
};

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_TB_PACED_PEER_H_
