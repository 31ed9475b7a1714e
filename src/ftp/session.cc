#include "ftp/session.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace qm::ftp {
namespace {

std::mutex g_port_mu;
int g_next_data_port = 0;  // GUARDED_BY(g_port_mu)

}  // namespace

FtpSession::~FtpSession() {
  // A worker holds the record while it runs; should it hold the last
  // reference, it must not wait for itself.
  if (worker.IsCurrent()) worker.Detach();
}

SessionTable<FtpSession>& Sessions() { return ProcessWide<SessionTable<FtpSession>>(); }

SessionPtr FindSession(int handle) {
  return Sessions().FindFirst(
      [handle](const FtpSession& s) { return s.control != 0 && s.control == handle; });
}

void ResetTransfer(FtpSession& s) {
  s.worker.Join();
  s.stop.reset();
  s.halting = false;
  s.first_name.clear();
  s.second_name.clear();
  s.total_size = 0;
  s.bytes_done = 0;
  s.state = kIdle;
  s.start_time = SystemTime100ns();
}

bool LineFits(const char* word, const char* argument) {
  if (argument == nullptr) return false;
  if (std::strpbrk(argument, "\r\n") != nullptr) return false;
  return std::strlen(word) + std::strlen(argument) + 2 < static_cast<std::size_t>(kLineRoom);
}

namespace {

// Waits until the control connection is readable, at most wait_ms; looks
// at *abandon every few milliseconds.
bool AwaitReadable(net::Handle control, int wait_ms, const std::atomic<bool>* abandon) {
  constexpr int kSliceMs = 20;
  std::int64_t deadline = MonotonicMs() + wait_ms;
  for (;;) {
    std::int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    if (abandon != nullptr && *abandon) return false;
    std::int64_t slice = abandon != nullptr && left > kSliceMs ? kSliceMs : left;
    int ready = net::WaitReadable(control, slice * 1000);
    if (ready != 0) return ready == 1;
  }
}

}  // namespace

int ReadReply(net::Handle control, Reply* reply, int first_wait_ms,
              const std::atomic<bool>* abandon) {
  char piece[kReplyRoom];
  for (int wait_ms = first_wait_ms;; wait_ms = kControlTimeoutMs) {
    if (!AwaitReadable(control, wait_ms, abandon)) break;
    int n = net::Recv(control, piece, kReplyRoom - 1);
    if (n <= 0) break;
    piece[n] = '\0';
    // Only the last piece stays: a reply split across receives keeps its
    // tail (a NUL inside a piece ends its text there).
    std::memcpy(reply->text, piece, std::strlen(piece) + 1);
  }
  return reply->Empty() ? kNoReply : kOk;
}

int SendCommand(net::Handle control, const char* word, const char* argument, Reply* reply,
                int first_wait_ms, const std::atomic<bool>* abandon) {
  reply->Clear();
  if (!LineFits(word, argument)) return kBadCommandLine;
  char line[kLineRoom];
  std::size_t word_len = std::strlen(word);
  std::size_t arg_len = std::strlen(argument);
  std::memcpy(line, word, word_len);
  std::memcpy(line + word_len, argument, arg_len);
  std::memcpy(line + word_len + arg_len, "\r\n", 2);
  int length = static_cast<int>(word_len + arg_len + 2);
  if (net::Send(control, line, length) != length) return kSendFailed;
  return ReadReply(control, reply, first_wait_ms, abandon);
}

int CheckReply(const char* reply, int expected) {
  char code[4] = {};
  for (int i = 0; i < 3 && reply[i] != '\0'; ++i) code[i] = reply[i];
  int number = std::atoi(code);
  if (number == expected) return kOk;
  // A reply beginning with a sign is no reply code; its negation would pass
  // for a positive result (a handle or success).
  return number > 0 ? -number : 0;
}

void StartDataPorts() {
  std::lock_guard<std::mutex> lock(g_port_mu);
  if (g_next_data_port <= 0) g_next_data_port = kFirstDataPort;
}

int TakeDataPort() {
  std::lock_guard<std::mutex> lock(g_port_mu);
  if (g_next_data_port >= kDataPortLimit) g_next_data_port = kFirstDataPort;
  return g_next_data_port++;
}

int PeekNextDataPort() {
  std::lock_guard<std::mutex> lock(g_port_mu);
  return g_next_data_port;
}

void SetNextDataPort(int value) {
  std::lock_guard<std::mutex> lock(g_port_mu);
  g_next_data_port = value;
}

}  // namespace qm::ftp
