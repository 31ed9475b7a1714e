// Short messages against a peer built exactly to the original protocol,
// on either side of this library. Every cell of the table runs three times
// with the same settings: the literal peer against itself, our sender
// against the literal reader, and the literal sender against our reader.
// Ours must do at least as well as two literal peers do: no time-out where
// they confirm, no message lost that they deliver, no copy delivered where
// they deliver once, no file failed that they carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/api.h"
#include "support/raw_udp.h"
#include "support/tb_literal_peer.h"
#include "support/tb_wire.h"
#include "support/testenv.h"
#include "tb_fixture.h"

namespace {

namespace wire = qmtest::wire;
using qmtest::LiteralPeer;
using qmtest::NowMs;
using qmtest::RawUdp;

enum class Pattern {
  kBackToBack,  // the sender sends at once again; the reader reads at once again
  kPaced,       // the sender's host works 300 ms between messages; the reader's 50 ms between reads
  kReopened,    // the sender opens a channel per message and closes it, all within a second or two
  kFirstAckLost,  // back to back; the network loses the first acknowledgement
  kThenFile,      // a message, then at once a file on the same channels
};

const char* PatternName(Pattern p) {
  switch (p) {
    case Pattern::kBackToBack:
      return "back_to_back";
    case Pattern::kPaced:
      return "paced";
    case Pattern::kReopened:
      return "reopened";
    case Pattern::kFirstAckLost:
      return "first_ack_lost";
    case Pattern::kThenFile:
      return "then_file";
  }
  return "?";
}

struct Cell {
  int setting;  // attempt setting of both ends
  int timeout_ms;
  Pattern pattern;
  tbtest::Form form;
};

std::string CellName(const testing::TestParamInfo<Cell>& info) {
  const Cell& c = info.param;
  return std::string(PatternName(c.pattern)) + "_attempts" + std::to_string(c.setting) + "_" +
         std::to_string(c.timeout_ms) + "ms_" + (c.form.text() ? "text" : "binary") +
         std::to_string(c.form.width);
}

std::vector<Cell> Cells() {
  const tbtest::Form forms[] = {{"ansi", 32}, {"utf-8", 16}, {"ansi", 16}, {"utf-8", 32}};
  std::vector<Cell> cells;
  int i = 0;
  for (Pattern p : {Pattern::kBackToBack, Pattern::kPaced, Pattern::kReopened,
                    Pattern::kFirstAckLost, Pattern::kThenFile}) {
    for (int setting : {1, 2, 3}) {
      for (int timeout : {200, 1000}) cells.push_back(Cell{setting, timeout, p, forms[i++ % 4]});
    }
  }
  return cells;
}

// What one run gave.
struct Outcome {
  std::vector<int> sent;               // the sender's result per message
  std::vector<std::string> delivered;  // what the reader's host got, in order
  int file_sent = 0, file_received = 0;
  bool file_intact = false;

  std::string Describe() const {
    std::ostringstream o;
    o << "results [";
    for (size_t i = 0; i < sent.size(); ++i) o << (i ? ", " : "") << sent[i];
    o << "], delivered [";
    for (size_t i = 0; i < delivered.size(); ++i) o << (i ? ", " : "") << delivered[i];
    o << "]";
    if (file_sent || file_received) {
      o << ", file " << file_sent << "/" << file_received << (file_intact ? " intact" : "");
    }
    return o.str();
  }
};

// Forwards datagrams between the sender (who sends to the front) and the
// reader, and loses the first acknowledgement that comes back.
class LosingRelay {
 public:
  LosingRelay(const std::string& host, int& front_port, int& back_port, bool text,
              const std::string& reader_host, int reader_port)
      : front_(host, front_port),
        back_(host, back_port),
        text_(text),
        reader_host_(reader_host),
        reader_port_(reader_port) {
    front_.SetReceiveTimeout(2);
    back_.SetReceiveTimeout(2);
    thread_ = std::thread([this] { Run(); });
  }
  ~LosingRelay() {
    stop_ = true;
    thread_.join();
  }
  bool Bound() const { return front_.Bound() && back_.Bound(); }
  int lost() const { return lost_; }

 private:
  void Run() {
    std::string sender_host;
    int sender_port = 0;
    while (!stop_) {
      std::string dg, from;
      int port = 0;
      if (front_.ReceiveOnce(&dg, &port, &from)) {
        sender_host = from;
        sender_port = port;
        back_.SendTo(reader_host_, reader_port_, dg);
      }
      if (back_.ReceiveOnce(&dg) && sender_port != 0) {
        wire::Packet p;
        if (lost_ == 0 && wire::Decode(dg, text_, &p) && p.kind == 5) {
          ++lost_;
          continue;
        }
        front_.SendTo(sender_host, sender_port, dg);
      }
    }
  }

  RawUdp front_, back_;
  bool text_;
  std::string reader_host_;
  int reader_port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lost_{0};
  std::thread thread_;
};

class TbLiteralCompatTest : public testing::TestWithParam<Cell> {
 protected:
  void SetUp() override {
    host_a_ = qmtest::TestAddress(0);
    host_b_ = qmtest::TestAddress(1);
    port_a_ = qmtest::TestPort(0);
    port_b_ = qmtest::TestPort(1);
    relay_front_ = qmtest::TestPort(2);
    relay_back_ = qmtest::TestPort(3);
  }

  const Cell& cell() const { return GetParam(); }
  bool text() const { return cell().form.text(); }
  int Messages() const { return cell().pattern == Pattern::kThenFile ? 1 : 4; }
  std::string Text(int i) const { return "message " + std::to_string(i) + " of the table"; }
  static std::string FileContent() {
    std::string s;
    for (int i = 0; s.size() < 20000; ++i) s += "line " + std::to_string(i) + " of the file\n";
    return s.substr(0, 20000);
  }

  // Our channel on host and port (or an alternate port, which port then
  // holds).
  int OpenOurs(const std::string& host, int& port) const {
    int s = -31;
    const int first = port;
    for (int attempt = 0; attempt < 20 && s == -31; ++attempt) {
      port = qmtest::AlternatePort(first, attempt);
      s = dll::TB_OpenSocket(host.c_str(), port, 8000, cell().setting, cell().timeout_ms,
                             cell().form.width, cell().form.encoding);
    }
    return s;
  }

  Outcome Run(bool our_sender, bool our_reader) {
    Outcome out;
    const Cell& c = cell();
    // The reader.
    std::unique_ptr<LiteralPeer> literal_reader;
    int reader_socket = 0;
    int reader_port = port_b_;
    if (our_reader) {
      reader_socket = OpenOurs(host_b_, reader_port);
      EXPECT_GT(reader_socket, 0);
      if (reader_socket <= 0) return out;
    } else {
      literal_reader = std::make_unique<LiteralPeer>(host_b_, reader_port, text(), c.form.width,
                                                     c.setting, c.timeout_ms);
      EXPECT_TRUE(literal_reader->Bound());
    }
    std::unique_ptr<LosingRelay> relay;
    std::string to_host = host_b_;
    int to_port = reader_port;
    if (c.pattern == Pattern::kFirstAckLost) {
      relay = std::make_unique<LosingRelay>(host_a_, relay_front_, relay_back_, text(), host_b_,
                                            reader_port);
      EXPECT_TRUE(relay->Bound());
      to_host = host_a_;
      to_port = relay_front_;
    }

    std::atomic<bool> sender_done{false};
    std::thread reader([&] {
      const int reading_gap_ms = c.pattern == Pattern::kPaced ? 50 : 0;
      const std::int64_t give_up = NowMs() + 60000;
      std::string file;
      while (NowMs() < give_up) {
        // Once the sender is done, one read that finds nothing ends it:
        // it waits out every later copy the sender could still send.
        const bool last = sender_done.load();
        const int wait = last ? c.timeout_ms + 300 : 3000;
        std::string data;
        int rc;
        if (our_reader) {
          char from[16];
          short port = 0, length = 0;
          data.assign(8000, '\0');
          rc = dll::TB_ReadShortMsg(reader_socket, from, &port, &data[0], &length, wait);
          if (rc == 1) data.resize(static_cast<size_t>(length));
        } else {
          rc = literal_reader->Read(wait, &data);
        }
        if (rc == 1) {
          out.delivered.push_back(data);
          if (c.pattern == Pattern::kThenFile) {
            if (our_reader) {
              std::string path = qmtest::TempDir() + "/received.txt";
              EXPECT_EQ(dll::TB_StartRev(reader_socket, path.c_str()), 1);
              out.file_received = WaitFinal(reader_socket);
              file = qmtest::ReadFile(path);
            } else {
              out.file_received = literal_reader->ReceiveFile(&file);
            }
            out.file_intact = out.file_received == 78 && file == FileContent();
          }
        } else if (last) {
          break;
        }
        if (reading_gap_ms) qm::SleepMs(reading_gap_ms);
      }
    });

    // The sender.
    std::unique_ptr<LiteralPeer> literal_sender;
    int sender_socket = 0;
    int sender_port = port_a_;
    auto open_sender = [&] {
      if (our_sender) {
        sender_socket = OpenOurs(host_a_, sender_port);
        EXPECT_GT(sender_socket, 0);
      } else {
        literal_sender = std::make_unique<LiteralPeer>(host_a_, sender_port, text(), c.form.width,
                                                       c.setting, c.timeout_ms);
        EXPECT_TRUE(literal_sender->Bound());
      }
    };
    auto close_sender = [&] {
      if (our_sender) {
        EXPECT_EQ(dll::TB_CloseSocket(sender_socket), 1);
      } else {
        literal_sender.reset();
      }
    };
    qm::SleepMs(100);  // the reader's host is reading
    open_sender();
    for (int i = 0; i < Messages(); ++i) {
      if (c.pattern == Pattern::kReopened && i > 0) open_sender();
      const std::string m = Text(i);
      int rc = our_sender ? dll::TB_SendShortMsg(sender_socket, to_host.c_str(), to_port, m.data(),
                                                 static_cast<int>(m.size()))
                          : literal_sender->Send(to_host, to_port, m);
      out.sent.push_back(rc);
      if (c.pattern == Pattern::kThenFile) {
        if (our_sender) {
          std::string path = qmtest::TempDir() + "/sent.txt";
          EXPECT_TRUE(qmtest::WriteFile(path, FileContent()));
          EXPECT_EQ(dll::TB_StartSend(sender_socket, to_host.c_str(), to_port, path.c_str()), 1);
          out.file_sent = WaitFinal(sender_socket);
        } else {
          out.file_sent = literal_sender->SendFile(to_host, to_port, FileContent(), 8000);
        }
      }
      if (c.pattern == Pattern::kReopened) close_sender();
      if (c.pattern == Pattern::kPaced) qm::SleepMs(300);
    }
    if (c.pattern != Pattern::kReopened) close_sender();
    sender_done = true;
    reader.join();
    if (our_reader) {
      EXPECT_EQ(dll::TB_CloseSocket(reader_socket), 1);
    }
    return out;
  }

  static int WaitFinal(int socket) {
    const std::int64_t deadline = NowMs() + 30000;
    tbtest::Status s;
    do {
      s = tbtest::Query(socket);
      if (s.state != 71 && s.state != 79) return s.state;
      qm::SleepMs(2);
    } while (NowMs() < deadline);
    return s.state;
  }

  // Ours against the two literal peers' outcome.
  void ExpectAtLeastAsGood(const Outcome& literal, const Outcome& ours) const {
    ASSERT_EQ(ours.sent.size(), literal.sent.size());
    for (size_t i = 0; i < literal.sent.size(); ++i) {
      if (literal.sent[i] == 1) {
        EXPECT_EQ(ours.sent[i], 1) << "message " << i << " confirmed between literal peers";
      }
    }
    std::map<std::string, int> theirs, mine;
    for (const auto& d : literal.delivered) ++theirs[d];
    for (const auto& d : ours.delivered) ++mine[d];
    for (int i = 0; i < Messages(); ++i) {
      const std::string m = Text(i);
      if (theirs[m] >= 1) {
        EXPECT_GE(mine[m], 1) << m << " delivered between literal peers";
      }
      if (theirs[m] <= 1) {
        EXPECT_LE(mine[m], 1) << m << " delivered once between literal peers";
      }
    }
    // Nothing delivered that was not sent, and in the order sent.
    std::vector<std::string> firsts;
    for (const auto& d : ours.delivered) {
      EXPECT_TRUE(mine.count(d) && d.rfind("message ", 0) == 0) << d;
      if (std::find(firsts.begin(), firsts.end(), d) == firsts.end()) firsts.push_back(d);
    }
    EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end())) << "in the order sent";
    if (literal.file_sent == 78) {
      EXPECT_EQ(ours.file_sent, 78);
    }
    if (literal.file_received == 78) {
      EXPECT_EQ(ours.file_received, 78);
      EXPECT_TRUE(ours.file_intact);
    }
  }

  std::string host_a_, host_b_;
  int port_a_ = 0, port_b_ = 0, relay_front_ = 0, relay_back_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Table, TbLiteralCompatTest, testing::ValuesIn(Cells()), CellName);

TEST_P(TbLiteralCompatTest, OurSideDoesAtLeastAsWellAsTwoLiteralPeers) {
  const Outcome literal = Run(false, false);
  RecordProperty("literal_peers", literal.Describe());
  const Outcome ours_sending = Run(true, false);
  RecordProperty("our_sender", ours_sending.Describe());
  const Outcome ours_reading = Run(false, true);
  RecordProperty("our_reader", ours_reading.Describe());
  std::printf("literal peers: %s\nour sender:    %s\nour reader:    %s\n",
              literal.Describe().c_str(), ours_sending.Describe().c_str(),
              ours_reading.Describe().c_str());
  {
    SCOPED_TRACE("our sender, literal reader: " + ours_sending.Describe() + " against " +
                 literal.Describe());
    ExpectAtLeastAsGood(literal, ours_sending);
  }
  {
    SCOPED_TRACE("literal sender, our reader: " + ours_reading.Describe() + " against " +
                 literal.Describe());
    ExpectAtLeastAsGood(literal, ours_reading);
  }
}

}  // namespace
