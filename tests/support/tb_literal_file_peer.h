// A datagram-channel file peer built exactly to the original protocol, for
// tests that hold the library to what such a peer gets from its own kind:
// a sender that sends the description and each block up to its attempt
// count, resending on its time-out only, and a receiver that answers the
// next block only, gives up one time-out after its last answer, and is
// done as soon as the last byte is in. Built on a raw socket and the
// test's own wire codec, not on the library. Text-form data must be ASCII
// (see tb_wire.h).
#ifndef QM_TESTS_SUPPORT_TB_LITERAL_FILE_PEER_H_
#define QM_TESTS_SUPPORT_TB_LITERAL_FILE_PEER_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/raw_udp.h"
#include "support/tb_wire.h"
#include "support/testenv.h"

namespace qmtest {

struct LiteralSettings {
  bool text = false;
  int width = 32;
  int limit = 8000;
  int attempt_setting = 3;  // as TB_OpenSocket takes it
  int timeout_ms = 200;
  int attempts() const {
    return attempt_setting >= 0 && attempt_setting <= 2 ? attempt_setting
                                                        : (attempt_setting + 1) & 0xFFFF;
  }
};

// One transfer's end at a literal peer: its final state, and for a
// receiver the bytes it took in.
struct LiteralOutcome {
  int state = 0;
  std::string data;
  std::int64_t ended_ms = 0;  // NowMs() when the state was final
};

class LiteralFileSender {
 public:
  LiteralFileSender(RawUdp& raw, LiteralSettings s) : raw_(raw), s_(s) {
    raw_.SetReceiveTimeout(10);
  }

  LiteralOutcome Send(const std::string& host, int port, const std::string& content, int serial) {
    host_ = host;
    port_ = port;
    serial_ = serial;
    LiteralOutcome out;
    int rc = SendWithAck(0, std::to_string(content.size()));
    std::size_t done = 0;
    int number = 0;
    while (rc == 1 && done < content.size()) {
      const std::size_t length = std::min<std::size_t>(s_.limit, content.size() - done);
      ++number;
      rc = SendWithAck(number & 0xFFFF, content.substr(done, length));
      if (rc == 1) done += length;
    }
    out.state = rc == 1 ? 78 : last_;
    out.ended_ms = NowMs();
    return out;
  }

 private:
  // 1 confirmed; else the sending failed with last_ (74, 75, -41).
  int SendWithAck(int number, const std::string& data) {
    const std::string dg = wire::Encode(wire::Make(128, serial_, number, data, s_.width), s_.text);
    int outcome = 0;
    for (int attempt = 0; attempt < s_.attempts(); ++attempt) {
      raw_.SendTo(host_, port_, dg);
      const std::int64_t sent = NowMs();
      outcome = -1;
      while (NowMs() - sent < s_.timeout_ms) {
        std::string in;
        int from_port = 0;
        std::string from;
        if (!raw_.ReceiveOnce(&in, &from_port, &from)) continue;
        wire::Packet p;
        if (!wire::Decode(in, s_.text, &p) || p.kind != 5 || from != host_ || from_port != port_ ||
            p.serial != serial_ || p.number != number) {
          continue;
        }
        last_ = std::atoi(p.data.c_str());
        if (last_ == 0) {
          last_ = -41;
          return -2;
        }
        outcome = 1;
        break;
      }
      if (outcome == 1) break;
      last_ = 74;
    }
    if (last_ == 75 || last_ == 76) return -1;
    return outcome;
  }

  RawUdp& raw_;
  LiteralSettings s_;
  std::string host_;
  int port_ = 0;
  int serial_ = 0;
  int last_ = 0;
};

class LiteralFileReceiver {
 public:
  LiteralFileReceiver(RawUdp& raw, LiteralSettings s) : raw_(raw), s_(s) {
    raw_.SetReceiveTimeout(10);
  }

  // Blocks that came ahead of the next one (a sender that did not wait for
  // each answer), over every reception so far.
  int blocks_ahead() const { return blocks_ahead_; }

  // Waits for a description (at most first_wait_ms), then receives.
  LiteralOutcome Receive(int first_wait_ms) {
    LiteralOutcome out;
    std::string peer;
    int peer_port = 0, serial = 0, counter = 0;
    long long total = 0;
    int state = 79;
    std::int64_t activity = NowMs();
    const std::int64_t start = NowMs();
    for (;;) {
      if (total > 0 && static_cast<long long>(out.data.size()) == total) {
        state = 78;
        break;
      }
      if (state == 71 && NowMs() - activity >= s_.timeout_ms) {
        state = 74;
        break;
      }
      if (state == 79 && NowMs() - start >= first_wait_ms) break;
      std::string in, from;
      int from_port = 0;
      if (!raw_.ReceiveOnce(&in, &from_port, &from)) continue;
      wire::Packet p;
      if (!wire::Decode(in, s_.text, &p) || p.kind != 128) continue;
      if (peer.empty()) {
        if (p.number != 0) {
          Reply(from, from_port, p.serial, p.number, "75", 32);
          continue;
        }
      } else if (from != peer || from_port != peer_port) {
        continue;
      } else if (p.number != 0) {
        if (p.serial != serial) continue;
        if (p.number != ((counter + 1) & 0xFFFF)) {
          // No answer, copies included. A block beyond the next one means
          // its sender did not wait for our answer.
          if (((p.number - counter) & 0xFFFF) > 1 && ((p.number - counter) & 0xFFFF) < 0x8000) {
            ++blocks_ahead_;
          }
          continue;
        }
      }
      if (p.checksum != wire::Digits(p.data, s_.width)) {
        Reply(from, from_port, p.serial, p.number, "0", s_.width);
        state = 121;
        break;
      }
      if (p.number == 0) {  // the description, first or again
        peer = from;
        peer_port = from_port;
        serial = p.serial;
        counter = 0;
        total = std::atoll(p.data.c_str());
        out.data.clear();
        state = 71;
      } else {
        out.data += p.data;
        counter = p.number;
      }
      Reply(peer, peer_port, serial, counter, "1", s_.width);
      activity = NowMs();
    }
    out.state = state;
    out.ended_ms = NowMs();
    if (state != 78) out.data.clear();  // a failed reception leaves no file
    return out;
  }

 private:
  void Reply(const std::string& host, int port, int serial, int number, const char* text,
             int width) {
    raw_.SendTo(host, port, wire::Encode(wire::Make(5, serial, number, text, width), s_.text));
  }

  int blocks_ahead_ = 0;
  RawUdp& raw_;
  LiteralSettings s_;
};

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_TB_LITERAL_FILE_PEER_H_
