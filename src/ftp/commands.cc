#include "ftp/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "frame/export.h"
#include "frame/resolve.h"
#include "ftp/names.h"
#include "ftp/session.h"
#include "ftp/transfer.h"
#include "hostinfo/local_ip.h"

namespace qm::ftp {
namespace {

// Closes the half-built connection of a failed connect and gives back the
// start of the socket library it took.
int FailConnect(net::Handle s, int code) {
  if (s != net::kInvalidHandle) net::Close(s);
  net::Cleanup();
  return code;
}

// The server's words that ended this thread's last failed connect.
thread_local std::string t_connect_reply;

// One command and the check of its reply.
int Exchange(Control& control, const char* word, const char* argument, int expected, Reply* reply) {
  int rc = control.Command(word, argument, reply);
  if (rc != kOk) return rc;
  return CheckReply(reply->text, expected);
}

}  // namespace

int Connect(const char* host, const char* user, const char* password) {
  return Connect(host, kServerPort, user, password, kModeActive);
}

int Connect(const char* host, int port, const char* user, const char* password, int mode) {
  // Nothing goes out for a login that would not fit its lines.
  if (!LineFits("USER ", user) || !LineFits("PASS ", password)) return kBadCommandLine;
  if ((mode & ~kModeKnown) != 0) return kBadCommandLine;
  if (port <= 0 || port > 65535) return kConnectFailed;
  StartDataPorts();
  auto session = std::make_shared<FtpSession>();
  {
    MutexLock lock(&session->transfer_mu);
    ResetTransfer(*session, &lock);
  }
  session->passive = (mode & kModePassive) != 0;
  t_connect_reply.clear();
  if (!net::Startup(2, 0)) return kNoSocketLibrary;
  // Asked once the socket library runs: on Windows the host name cannot be
  // resolved before. Its result is not judged here; without a local address
  // only the active listings and transfers fail (at their bind).
  hostinfo::GetLocalIp(session->local_address);

  net::Handle s = net::OpenTcp();
  if (s == net::kInvalidHandle) return FailConnect(s, kSocketCreateFailed);
  net::SetSendTimeout(s, kControlTimeoutMs);
  net::SetRecvTimeout(s, kControlTimeoutMs);
  net::Ipv4 server;
  if (ResolveHostAddress(host, &server) != kResolveOk) return FailConnect(s, kHostNotResolved);
  if (!net::Connect(s, server, static_cast<std::uint16_t>(port))) {
    return FailConnect(s, kConnectFailed);
  }
  session->server = server;

  // The greeting is read as soon as it is whole.
  Control& link = session->link;
  link.handle = s;
  Reply reply;
  int rc = link.Read(&reply);
  if (rc == kOk) rc = CheckReply(reply.text, 220);
  if (rc == kOk) rc = Exchange(link, "USER ", user, 331, &reply);
  if (rc == kOk) rc = Exchange(link, "PASS ", password, 230, &reply);
  if (rc == kOk && (mode & kModeUtf8) != 0) session->utf8 = NegotiateUtf8(link);
  if (rc != kOk) {
    t_connect_reply = link.LastReply();
    return FailConnect(s, rc);
  }

  session->control = s;
  Sessions().Append(session);
  return s;
}

bool NegotiateUtf8(Control& link) {
  Reply reply;
  if (link.Command("FEAT", "", &reply) != kOk || CheckReply(reply.text, 211) != kOk) return false;
  // The features are the lines of the block, each indented by a blank.
  std::string whole = link.LastReply();
  bool offered = false;
  std::size_t at = 0;
  while (at < whole.size()) {
    std::size_t end = whole.find('\n', at);
    if (end == std::string::npos) end = whole.size();
    std::string line = whole.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::size_t first = line.find_first_not_of(' ');
    if (first == 0 || first == std::string::npos) continue;  // the block's own lines
    std::string feature = line.substr(first);
    for (char& c : feature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (feature == "UTF8") offered = true;
  }
  if (!offered) return false;
  // A server that lists UTF8 names its files in UTF-8 (RFC 2640); OPTS
  // UTF8 ON switches on those that wait for it, and one that refuses the
  // line (it knows no such option) is in UTF-8 all the same.
  return link.Command("OPTS ", "UTF8 ON", &reply) == kOk;
}

int Close(int handle) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  // One close goes on; one that meets it is given the session as gone.
  if (s->closing.exchange(true)) return kBadHandle;
  HaltTransfer(*s);
  Reply reply;
  // Its reply does not matter: no long wait for a server that says nothing.
  s->link.Command("QUIT", "", &reply, kQuitReplyBoundMs);
  // Out of the table before the handle goes back to the system, which may
  // give the same number to the next socket or file.
  s->control = net::kInvalidHandle;
  Sessions().Remove(s.get());
  s->link.Shut();
  return kOk;
}

int RunSteps(int handle, std::initializer_list<Step> steps) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  for (const Step& step : steps) {
    if (!LineFits(step.word, step.argument)) return kBadCommandLine;
  }
  Reply reply;
  for (const Step& step : steps) {
    const std::string argument = RemoteName(*s, step.argument);
    if (!LineFits(step.word, argument.c_str())) return kBadCommandLine;
    int rc = Exchange(s->link, step.word, argument.c_str(), step.expected, &reply);
    if (rc != kOk) return rc;
  }
  return kOk;
}

int GetLastReply(int handle, char* out, int size) {
  std::string whole;
  if (handle == 0) {
    whole = t_connect_reply;
  } else {
    SessionPtr s = FindSession(handle);
    if (!s) return kBadHandle;
    whole = s->link.LastReply();
  }
  if (out != nullptr && size > 0) {
    std::size_t n = std::min(whole.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, whole.data(), n);
    out[n] = '\0';
  }
  return static_cast<int>(whole.size());
}

int GetCurrentDir(int handle, char* out) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  Reply reply;
  int rc = Exchange(s->link, "PWD ", "", 257, &reply);
  if (rc != kOk) return rc;
  if (s->utf8) {
    Reply local;
    LocalText(reply.text, local.text);
    CurrentDirFromReply(local.text, out);
  } else {
    CurrentDirFromReply(reply.text, out);
  }
  return kOk;
}

void CurrentDirFromReply(const char* reply, char* out) {
  constexpr std::size_t kMaxDir = kCurrentDirRoom - 1;
  std::string dir;
  bool quoted = false;
  if (const char* open = std::strchr(reply, '"')) {
    for (const char* p = open + 1; *p != '\0'; ++p) {
      if (*p != '"') {
        dir += *p;
      } else if (p[1] == '"') {
        dir += '"';
        ++p;
      } else {
        quoted = true;
        break;
      }
    }
  }
  if (!quoted) {
    // The cut that fits the wording `257 "/x" is current directory.`
    std::size_t length = std::strlen(reply);
    dir = length > 30 ? std::string(reply + 5, length - 30) : std::string();
  }
  if (dir.size() > kMaxDir) dir.resize(kMaxDir);
  std::memcpy(out, dir.c_str(), dir.size() + 1);
}

}  // namespace qm::ftp

extern "C" {

QM_API int QM_CALL FTP_ConnectToServer(const char* host, const char* user, const char* password) {
  return qm::Guarded<int>(qm::ftp::kSocketCreateFailed,
                          [&] { return qm::ftp::Connect(host, user, password); });
}

QM_API int QM_CALL FTP_ConnectToServerEx(const char* host, int port, const char* user,
                                         const char* password, int mode) {
  return qm::Guarded<int>(qm::ftp::kSocketCreateFailed,
                          [&] { return qm::ftp::Connect(host, port, user, password, mode); });
}

QM_API int QM_CALL FTP_GetLastReply(int session, char* reply, int size) {
  return qm::Guarded<int>(qm::ftp::kBadHandle,
                          [&] { return qm::ftp::GetLastReply(session, reply, size); });
}

QM_API int QM_CALL FTP_CloseConnect(int session) {
  return qm::Guarded<int>(qm::ftp::kBadHandle, [&] { return qm::ftp::Close(session); });
}

QM_API int QM_CALL FTP_GetCurrentDir(int session, char* directory) {
  return qm::Guarded<int>(qm::ftp::kNoReply,
                          [&] { return qm::ftp::GetCurrentDir(session, directory); });
}

QM_API int QM_CALL FTP_ChangeDir(int session, const char* directory) {
  return qm::Guarded<int>(qm::ftp::kNoReply, [&] {
    return qm::ftp::RunSteps(session, {{"CWD ", directory, 250}, {"PWD ", "", 257}});
  });
}

QM_API int QM_CALL FTP_CDUP(int session) {
  return qm::Guarded<int>(qm::ftp::kNoReply, [&] {
    return qm::ftp::RunSteps(session, {{"CDUP ", "", 250}, {"PWD ", "", 257}});
  });
}

QM_API int QM_CALL FTP_CreateFileFolder(int session, const char* directory) {
  return qm::Guarded<int>(qm::ftp::kNoReply, [&] {
    return qm::ftp::RunSteps(session, {{"MKD ", directory, 257}, {"PWD ", "", 257}});
  });
}

QM_API int QM_CALL FTP_DelFileFolder(int session, const char* directory) {
  return qm::Guarded<int>(qm::ftp::kNoReply, [&] {
    return qm::ftp::RunSteps(session, {{"RMD ", directory, 250}});
  });
}

QM_API int QM_CALL FTP_DelFile(int session, const char* file_name) {
  return qm::Guarded<int>(qm::ftp::kNoReply, [&] {
    return qm::ftp::RunSteps(session, {{"DELE ", file_name, 250}});
  });
}

QM_API int QM_CALL FTP_ChangeFileFolder(int session, const char* old_name, const char* new_name) {
  return qm::Guarded<int>(qm::ftp::kNoReply, [&] {
    return qm::ftp::RunSteps(session, {{"RNFR ", old_name, 350}, {"RNTO ", new_name, 250}});
  });
}

QM_API int QM_CALL FTP_ChangeName(int session, const char* old_name, const char* new_name) {
  return qm::Guarded<int>(qm::ftp::kNoReply, [&] {
    return qm::ftp::RunSteps(session, {{"RNFR ", old_name, 350}, {"RNTO ", new_name, 250}});
  });
}

}  // extern "C"
