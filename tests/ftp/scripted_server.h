// An FTP server that plays a script of the test's own, for the replies
// that real servers never give. It listens on port 21 of one address,
// runs the script on its own thread for each connection it accepts, and
// records every line the client sends; the test judges them afterwards.
#ifndef QM_TESTS_FTP_SCRIPTED_SERVER_H_
#define QM_TESTS_FTP_SCRIPTED_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace ftptest {

class ScriptedServer;

// One control connection, as the script sees it (on the server's thread).
class Conn {
 public:
  // The next line from the client without its CR LF; "" when none came
  // within timeout_ms or the client closed (then Closed() holds).
  std::string ReadLine(int timeout_ms = 5000);
  // Reads a line and records a mismatch as an error.
  bool Expect(const std::string& line);
  // Reads a PORT line, remembers its address and port, answers 200.
  bool ExpectPort();
  void Send(const std::string& bytes);
  void Reply(const std::string& line) { Send(line + "\r\n"); }
  // The greeting and a login as user "qm", password "secret".
  bool Login();
  // Whether the client closed the connection within timeout_ms.
  bool WaitClosed(int timeout_ms);
  bool Closed() const { return closed_; }
  void Close();

  // A data connection to the port the client announced, made from
  // `from` (the server's own address unless given). kInvalidHandle and an
  // error on failure.
  qm::net::Handle ConnectData(const std::string& from = "");
  // The announced address and port.
  std::string port_address;
  int port = 0;

  // Passive mode: a listener on `address` (the server's own unless given)
  // and a port the system picks; returns the port, 0 and an error on
  // failure. The script names it in its 229 or 227.
  int ListenPassive(const std::string& address = "");
  // The client's data connection on that listener (at most timeout_ms);
  // kInvalidHandle and an error when none came.
  qm::net::Handle AcceptPassive(int timeout_ms = 10000);
  // "h1,h2,h3,h4,p1,p2" for an address and port, as a 227 names them.
  static std::string PasvNumbers(const std::string& address, int port);

  void Mark(const std::string& name);
  void Fail(const std::string& error);
  bool Stopping() const;

 private:
  friend class ScriptedServer;
  Conn(ScriptedServer* server, qm::net::Handle h) : server_(server), h_(h) {}
  ScriptedServer* server_;
  qm::net::Handle h_;
  std::string pending_;
  bool closed_ = false;
  qm::net::Handle passive_ = qm::net::kInvalidHandle;
};

class ScriptedServer {
 public:
  using Script = std::function<void(Conn&)>;

  // Listens on address:21 and runs the scripts in turn, one per accepted
  // connection; connections beyond the last script are closed at once.
  ScriptedServer(const std::string& address, std::vector<Script> scripts);
  ScriptedServer(const std::string& address, Script script)
      : ScriptedServer(address, std::vector<Script>{std::move(script)}) {}
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool Listening() const { return listener_ != qm::net::kInvalidHandle; }
  const std::string& address() const { return address_; }

  // Waits until the script has marked `name`.
  bool WaitMark(const std::string& name, int timeout_ms = 10000);
  // Waits until every script has run (or timeout_ms passed), then stops.
  bool Finish(int timeout_ms = 20000);

  std::vector<std::string> Lines() const;
  std::vector<std::string> Errors() const;
  int Connections() const { return connections_; }

 private:
  friend class Conn;
  void Run();

  std::string address_;
  std::vector<Script> scripts_;
  qm::net::Handle listener_ = qm::net::kInvalidHandle;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
  std::set<std::string> marks_;
  std::thread thread_;
};

// The bytes that arrive on a data connection until the client closes it
// (at most timeout_ms).
std::string ReceiveAll(qm::net::Handle h, int timeout_ms = 10000);
// Sends all bytes on a blocking socket; false on failure.
bool SendAll(qm::net::Handle h, const std::string& bytes);
// Closes a connection with a reset rather than an orderly end.
void Reset(qm::net::Handle h);

}  // namespace ftptest

#endif  // QM_TESTS_FTP_SCRIPTED_SERVER_H_
