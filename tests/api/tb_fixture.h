// What the datagram-channel tests share: the four wire forms they run in,
// the status query, and a fixture that opens channels on endpoints of the
// test's own and closes them.
#ifndef QM_TESTS_API_TB_FIXTURE_H_
#define QM_TESTS_API_TB_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/api.h"
#include "support/tb_wire.h"
#include "support/testenv.h"

namespace tbtest {

namespace wire = qmtest::wire;

struct Form {
  const char* encoding;
  int width;
  bool text() const { return std::string(encoding) == "utf-8"; }
};

inline std::string FormName(const testing::TestParamInfo<Form>& info) {
  return std::string(info.param.text() ? "text" : "binary") + "_crc" +
         std::to_string(info.param.width);
}

// The binary and text forms, each with both checksum widths.
inline auto AllForms() {
  return testing::Values(Form{"ansi", 16}, Form{"ansi", 32}, Form{"utf-8", 16}, Form{"utf-8", 32});
}
inline auto BinaryForms() { return testing::Values(Form{"ansi", 16}, Form{"ansi", 32}); }
inline auto TextForms() { return testing::Values(Form{"utf-8", 16}, Form{"utf-8", 32}); }

struct Status {
  int result = 0;
  std::string peer;
  int port = 0;
  int percent = -1;
  int state = -1;
  int elapsed = -1;
};

inline Status Query(int socket) {
  Status s;
  char peer[16] = "?";
  short port = 0;
  s.result = dll::TB_QueryStatus(socket, peer, &port, &s.percent, &s.state, &s.elapsed);
  s.peer = peer;
  s.port = static_cast<unsigned short>(port);
  return s;
}

// Polls until the channel reports a final state (which resets it), for
// at most timeout_ms; the last status seen.
inline Status WaitFinal(int socket, int timeout_ms = 30000) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  Status s;
  do {
    s = Query(socket);
    if (s.state != 71 && s.state != 79) return s;
    qm::SleepMs(2);
  } while (qmtest::NowMs() < deadline);
  return s;
}

// File content that a form carries: any bytes in the binary form,
// printable text in the text form.
inline std::string FormContent(const Form& form, size_t size, std::uint32_t seed) {
  std::string s = qmtest::PatternBytes(size, seed);
  if (form.text()) {
    for (char& c : s) c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 95);
  }
  return s;
}

class FormTest : public testing::TestWithParam<Form> {
 protected:
  explicit FormTest(int default_timeout_ms) : default_timeout_ms_(default_timeout_ms) {}

  void SetUp() override {
    host_a_ = qmtest::TestAddress(0);
    host_b_ = qmtest::TestAddress(1);
    port_a_ = qmtest::TestPort(0);
    port_b_ = qmtest::TestPort(1);
    raw_port_ = qmtest::TestPort(2);
  }
  void TearDown() override {
    for (int s : open_) dll::TB_CloseSocket(s);
  }
  // Opens a channel of this form on host and port, or on an alternate port
  // when that one is taken (port is updated); a time-out of 0 or less
  // means the fixture's own.
  int Open(const std::string& host, int& port, int attempts = 1, int timeout_ms = 0,
           int limit = 8000) {
    if (timeout_ms <= 0) timeout_ms = default_timeout_ms_;
    int s = -31;
    const int first = port;
    for (int attempt = 0; attempt < 20 && s == -31; ++attempt) {
      port = qmtest::AlternatePort(first, attempt);
      s = dll::TB_OpenSocket(host.c_str(), port, limit, attempts, timeout_ms, GetParam().width,
                             GetParam().encoding);
    }
    if (s > 0) open_.push_back(s);
    return s;
  }
  bool text() const { return GetParam().text(); }
  int width() const { return GetParam().width; }
  std::string Encode(const wire::Packet& p) const { return wire::Encode(p, text()); }
  // An acknowledgement as a peer of this form writes it.
  std::string Ack(int serial, int number, const std::string& data) const {
    return Encode(wire::Make(5, serial, number, data, width()));
  }
  // The positive acknowledgement of a message by this library's reader:
  // "1" and its offer, which any sender reads as 1.
  std::string Confirm(int serial) const { return Ack(serial, 0, "1~qm:msg"); }

  std::string host_a_, host_b_;
  int port_a_ = 0, port_b_ = 0, raw_port_ = 0;
  std::vector<int> open_;

 private:
  int default_timeout_ms_;
};

}  // namespace tbtest

#endif  // QM_TESTS_API_TB_FIXTURE_H_
