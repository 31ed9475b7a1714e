/*
 * Plays the server's side of FTP control connections from functions that a test supplies. Run
 * accepts a connection, wraps it in a Conn, lets the next script drive it and closes it when the
 * script returns, so clients are served strictly one after another on one thread. Lines, errors
 * and marks collect in the server under mu_, where the test's thread copies them or waits for
 * them. Data connections belong to the script that opened them, while a passive listener belongs
 * to its Conn. Finish or the destructor sets stop_, which ReadLine and Run watch, and joins the
 * thread.
 */
#include "scripted_server.h"

#include <chrono>
#include <cstdio>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "platform/clock.h"
#include "support/testenv.h"

namespace ftptest {

namespace net = qm::net;

namespace {

// Replies go out when the script sends them, not when the client's delayed
// acknowledgement lets them.
void SendAtOnce(net::Handle h) {
  int on = 1;
#if defined(_WIN32)
  setsockopt(static_cast<SOCKET>(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
             sizeof on);
#else
  setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#endif
}

bool ParseAddress(const std::string& text, net::Ipv4* addr) {
  unsigned a[4];
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (a[i] > 255) return false;
    addr->a[i] = static_cast<std::uint8_t>(a[i]);
  }
  return true;
}

}  // namespace

std::string Conn::ReadLine(int timeout_ms) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  for (;;) {
    // Buffered text is searched before the socket is read, because one receive can bring several
    // lines. "USER qm\r\nPASS" yields "USER qm" and keeps "PASS" for the next call. Complete lines
    // are still delivered after the client has closed.
    size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      std::lock_guard<std::mutex> lock(server_->mu_);
      server_->lines_.push_back(line);
      return line;
    }
    if (closed_ || Stopping() || qmtest::NowMs() >= deadline) return "";
    // The wait is in microseconds: slices of 20 ms, so that a stop or the deadline is noticed
    // soon.
    if (net::WaitReadable(h_, 20000) != 1) continue;
    char buf[2048];
    int n = net::Recv(h_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool Conn::Expect(const std::string& line) {
  std::string got = ReadLine();
  if (got == line) return true;
  Fail("expected \"" + line + "\", got \"" + got + "\"" + (closed_ ? " (closed)" : ""));
  return false;
}

bool Conn::ExpectPort() {
  std::string line = ReadLine();
  unsigned h1, h2, h3, h4, p1, p2;
  char tail;
  if (std::sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u%c", &h1, &h2, &h3, &h4, &p1, &p2, &tail) !=
      6) {
    Fail("expected a PORT line, got \"" + line + "\"");
    return false;
  }
  port_address = std::to_string(h1) + "." + std::to_string(h2) + "." + std::to_string(h3) + "." +
                 std::to_string(h4);
  port = static_cast<int>(p1 * 256 + p2);
  Reply("200 PORT command successful.");
  return true;
}

void Conn::Send(const std::string& bytes) {
  if (!SendAll(h_, bytes)) Fail("cannot send \"" + bytes + "\"");
}

bool Conn::Login() {
  Reply("220 scripted server ready");
  if (!Expect("USER qm")) return false;
  Reply("331 Password required.");
  if (!Expect("PASS secret")) return false;
  Reply("230 Logged in.");
  return true;
}

bool Conn::WaitClosed(int timeout_ms) {
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  // A close is only noticed by reading, so this keeps calling ReadLine with the time that remains.
  // Any line that arrives meanwhile is recorded as an error, and the wait goes on.
  while (!closed_ && qmtest::NowMs() < deadline) {
    std::string line = ReadLine(static_cast<int>(deadline - qmtest::NowMs()));
    if (!line.empty()) Fail("unexpected line \"" + line + "\" while waiting for the close");
  }
  return closed_;
}

// Run calls this after every script, even one that closed the connection itself. Each handle is
// made invalid once closed, so a second call closes nothing twice.
void Conn::Close() {
  if (h_ != net::kInvalidHandle) net::Close(h_);
  h_ = net::kInvalidHandle;
  if (passive_ != net::kInvalidHandle) net::Close(passive_);
  passive_ = net::kInvalidHandle;
  closed_ = true;
}

int Conn::ListenPassive(const std::string& address) {
  net::Ipv4 addr;
  if (!ParseAddress(address.empty() ? server_->address_ : address, &addr)) {
    Fail("bad passive address");
    return 0;
  }
  if (passive_ != net::kInvalidHandle) net::Close(passive_);
  passive_ = net::OpenTcp();
  std::uint16_t port_out = 0;
  // Port 0 leaves the choice to the system, so the number has to be read back from the socket.
  // After a failure an opened socket stays in passive_, where Close finds it.
  if (passive_ == net::kInvalidHandle || !net::Bind(passive_, addr, 0) ||
      !net::Listen(passive_, 1) || !net::LocalAddress(passive_, nullptr, &port_out)) {
    Fail("cannot listen for a passive data connection");
    return 0;
  }
  return port_out;
}

net::Handle Conn::AcceptPassive(int timeout_ms) {
  if (passive_ == net::kInvalidHandle || net::WaitReadable(passive_, timeout_ms * 1000LL) != 1) {
    Fail("no passive data connection came");
    return net::kInvalidHandle;
  }
  net::Handle h = net::Accept(passive_, nullptr, nullptr);
  // A listener serves one data connection; the next passive transfer needs another ListenPassive.
  net::Close(passive_);
  passive_ = net::kInvalidHandle;
  if (h == net::kInvalidHandle) Fail("cannot accept the passive data connection");
  return h;
}

std::string Conn::PasvNumbers(const std::string& address, int port) {
  std::string numbers = address;
  for (char& c : numbers) {
    if (c == '.') c = ',';
  }
  return numbers + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

net::Handle Conn::ConnectData(const std::string& from) {
  net::Ipv4 source, target;
  // Before a successful ExpectPort the announced address is empty, fails to parse and ends here
  // with an error.
  if (!ParseAddress(from.empty() ? server_->address_ : from, &source) ||
      !ParseAddress(port_address, &target)) {
    Fail("no PORT to connect to");
    return net::kInvalidHandle;
  }
  net::Handle h = net::OpenTcp();
  // Binding the source first decides which address the client sees the connection come from.
  if (h == net::kInvalidHandle || !net::Bind(h, source, 0) ||
      !net::Connect(h, target, static_cast<std::uint16_t>(port))) {
    // The message is built before the socket is closed, since closing could replace the last
    // error.
    Fail("cannot connect the data connection to " + port_address + ":" + std::to_string(port) +
         " (error " + std::to_string(net::LastError()) + ")");
    if (h != net::kInvalidHandle) net::Close(h);
    return net::kInvalidHandle;
  }
  return h;
}

void Conn::Mark(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(server_->mu_);
    // Marks are kept, so a WaitMark that begins after the mark was set returns at once.
    server_->marks_.insert(name);
  }
  server_->cv_.notify_all();
}

void Conn::Fail(const std::string& error) {
  std::lock_guard<std::mutex> lock(server_->mu_);
  server_->errors_.push_back(error);
}

bool Conn::Stopping() const { return server_->stop_; }

ScriptedServer::ScriptedServer(const std::string& address, std::vector<Script> scripts)
    : address_(address), scripts_(std::move(scripts)) {
  net::Ipv4 addr;
  // Any failure from here on leaves listener_ invalid and no thread running, which Listening
  // reports to the test.
  if (!ParseAddress(address, &addr)) return;
  net::Handle h = net::OpenTcp();
  if (h == net::kInvalidHandle) return;
  net::SetReuseAddress(h, true);
  if (!net::Bind(h, addr, 21) || !net::Listen(h, 8)) {
    net::Close(h);
    return;
  }
  // The listener must be stored before the thread starts, because Run reads it straight away.
  listener_ = h;
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  // The thread is joined before the listener is closed, as Run may still be waiting on it. After
  // Finish there is nothing left to join.
  if (thread_.joinable()) thread_.join();
  if (listener_ != net::kInvalidHandle) net::Close(listener_);
}

void ScriptedServer::Run() {
  for (size_t i = 0; !stop_;) {
    if (net::WaitReadable(listener_, 20000) != 1) continue;
    net::Handle h = net::Accept(listener_, nullptr, nullptr);
    if (h == net::kInvalidHandle) continue;
    SendAtOnce(h);
    ++connections_;
    // Surplus connections are counted too, but they reach no script.
    if (i >= scripts_.size()) {
      net::Close(h);
      continue;
    }
    Conn conn(this, h);
    scripts_[i++](conn);
    conn.Close();
    if (i == scripts_.size()) {
      done_ = true;
      cv_.notify_all();
    }
  }
}

bool ScriptedServer::WaitMark(const std::string& name, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return marks_.count(name) > 0; });
}

bool ScriptedServer::Finish(int timeout_ms) {
  bool finished;
  {
    // The lock ends with this block, before the join: a script still running may need mu_ to
    // record a line or an error, and holding it would block both threads.
    std::unique_lock<std::mutex> lock(mu_);
    finished =
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_.load(); });
  }
  stop_ = true;
  // A script waiting in AcceptPassive does not look at stop_, so the join can last until that
  // call's own timeout.
  if (thread_.joinable()) thread_.join();
  return finished;
}

std::vector<std::string> ScriptedServer::Lines() const {
  // A copy is returned because the server's thread may still be adding lines; the record is
  // complete only after Finish.
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> ScriptedServer::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

std::string ReceiveAll(net::Handle h, int timeout_ms) {
  std::string out;
  std::int64_t deadline = qmtest::NowMs() + timeout_ms;
  while (qmtest::NowMs() < deadline) {
    if (net::WaitReadable(h, 20000) != 1) continue;
    char buf[65536];
    int n = net::Recv(h, buf, sizeof buf);
    // The end of the stream, an error and the deadline all return what has arrived so far. The
    // handle stays open for the caller to close.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool SendAll(net::Handle h, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the data: if 4 of 10 bytes go out, the next turn sends 6 from
    // offset 4.
    int n = net::Send(h, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Reset(net::Handle h) {
  linger l{};
  // Lingering switched on with a time of zero makes the close drop unsent data and reset the
  // connection. The handle is closed afterwards and must not be used again.
  l.l_onoff = 1;
  l.l_linger = 0;
#if defined(_WIN32)
  setsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
             sizeof l);
#else
  setsockopt(h, SOL_SOCKET, SO_LINGER, &l, sizeof l);
#endif
  net::Close(h);
}

}  // namespace ftptest
