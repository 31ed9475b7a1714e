// qm ftp: the FTP client: listings, directories, downloads and uploads.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "files.h"
#include "progress.h"
#include "quelmarn.h"
#include "report.h"
#include "runtime.h"
#include "system_reason.h"
#include "text.h"

namespace qmcli {
namespace {

constexpr int kFtpTransferring = QM_FTP_STATE_TRANSFERRING;
constexpr int kFtpSucceeded = QM_FTP_STATE_SUCCEEDED;
constexpr int kFtpRequesting = QM_FTP_STATE_REQUESTING;
constexpr int kFtpPort = 21;

struct FtpArgs {
  std::string host;
  int port = kFtpPort;
  bool active = false;  // passive unless asked, as curl does
  bool passive_flag = false;
  std::string user = "anonymous";
  // The name of the variable, not the password itself.
  std::string password_env = "QM_FTP_PASSWORD";
  std::string dir;
  int block_kb = 0;
  // Filled in the order the arguments are declared: for mv, names[0] is the old name and names[1]
  // the new one; for put, the local file comes first.
  std::vector<std::string> names;  // the action's arguments
  std::string output;
};

// The server's own words (its last reply, or for session 0 those that
// ended this thread's failed connect), for a failure's reason; "" when it
// said nothing.
std::string ServerSaid(int session) {
  static char reply[4096];
  int n = FTP_GetLastReply(session, reply, sizeof reply);
  if (n <= 0) return "";
  std::string text = reply;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string shown;
  for (char c : text) shown += c == '\r' ? ' ' : c == '\n' ? '|' : c;
  return "the server said: " + Shown(shown);
}

// Connects and logs in. The password comes from the environment variable
// named by --password-env rather than the command line, where other users
// of the machine could read it.
int Connect(const FtpArgs& a, int* session) {
  const char* password = std::getenv(a.password_env.c_str());
  std::string pass = password ? password : (a.user == "anonymous" ? "qm@" : "");
  if (!password && a.user != "anonymous") {
    Warn("$" + a.password_env + " is not set: logging in as " + a.user + " with an empty password");
  }
  int mode = a.active ? QM_FTP_MODE_ACTIVE : QM_FTP_MODE_PASSIVE;
  int s = FTP_ConnectToServerEx(a.host.c_str(), a.port,
                                FromTerminal(a.user, "the user name").c_str(), pass.c_str(), mode);
  if (s <= 0) {
    std::string reason = ServerSaid(0);
    if (s == -27) reason = LookupReason(a.host);
    if (s == -21) reason = ConnectReason(a.host, a.port);
    return Failure("FTP_ConnectToServerEx", "ftp", s, reason,
                   {{"host", a.host}, {"port", a.port}, {"passive", !a.active}});
  }
  *session = s;
  if (!a.dir.empty()) {
    int rc = FTP_ChangeDir(s, FromTerminal(a.dir, "the folder").c_str());
    if (rc != 1) {
      std::string said = ServerSaid(s);
      FTP_CloseConnect(s);
      return Failure("FTP_ChangeDir", "ftp", rc, said, {{"dir", a.dir}});
    }
  }
  return kOk;
}

// A listing in the terminal's encoding, its lines kept and, unless --raw,
// the control bytes within them escaped.
std::string ListingForTerminal(const std::string& listing) {
  if (Global().raw) return ForTerminal(listing);
  std::string out;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    std::string line =
        listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += Shown(line) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Follows a transfer until its final state; a stop halts it.
int Follow(int session, const std::string& label, const std::string& local, bool upload) {
  Progress progress(label);
  TotalEstimate estimate;
  std::int64_t total = upload ? FileSize(local) : -1;
  int percent = 0, state = kFtpRequesting, elapsed = 0;
  for (;;) {
    if (StopRequested()) {
      FTP_Halt(session);
      progress.Finish();
      Note("the transfer was halted");
      return kFailed;
    }
    std::int64_t before = upload ? 0 : FileSize(local);
    FTP_QueryStatus(session, &percent, &state, &elapsed);
    if (state != kFtpTransferring && state != kFtpRequesting) break;
    if (state == kFtpTransferring) {
      if (upload) {
        progress.Update(total * percent / 100, total, false, elapsed);
      } else {
        estimate.Observe(before, percent);
        progress.Update(FileSize(local), estimate.Known() ? estimate.Value() : -1, true, elapsed);
      }
    }
    SleepUnlessStopped(100);
  }
  std::int64_t size = upload ? total : FileSize(local);
  if (state == kFtpSucceeded) {
    progress.Update(size, size, false, elapsed);
    progress.Finish();
    Event(upload ? "uploaded" : "downloaded", {{"bytes", size}, {"elapsed_ms", elapsed}}, "");
    return kOk;
  }
  progress.Finish();
  return Failure(upload ? "the upload" : "the download", "ftp", state,
                 state < -99 ? ServerSaid(session) : "");
}

int Run(const FtpArgs& a, const std::string& verb) {
  // Names go to the server in its code page.
  std::vector<std::string> names;
  for (const std::string& n : a.names) names.push_back(FromTerminal(n, "a name"));
  std::string local_get, local_put;
  if (verb == "get") {
    std::string target = !a.output.empty() ? a.output : (a.names.size() > 1 ? a.names[1] : "");
    if (target.empty()) {
      size_t slash = a.names[0].find_last_of("/\\");
      target = slash == std::string::npos ? a.names[0] : a.names[0].substr(slash + 1);
    }
    local_get = target;
  }
  std::string spool;
  if (verb == "put" && a.names[0] == "-") {
    if (!SpoolStdin("upload", &spool)) return kFailed;
  }
  if (verb == "get" && local_get == "-" && Global().json) {
    return UsageError("--json writes its events on standard output: give a LOCAL file, not -");
  }
  if (verb == "get" && local_get == "-") {
    if (!MakeTemporary("download", &spool)) return kFailed;
  }

  int session = 0;
  if (int rc = Connect(a, &session); rc != kOk) return rc;
  int rc = 1;
  int status = kOk;
  std::string what;
  if (verb == "ls") {
    static char listing[4097];
    rc = FTP_GetList(session, listing);
    what = "FTP_GetList";
    if (rc >= 0) {
      std::string text(listing, static_cast<size_t>(rc));
      if (Global().json) {
        Event("listing", {{"text", Gb2312ToUtf8(text)}}, "");
      } else {
        Data(ListingForTerminal(text));
      }
      rc = 1;
    }
  } else if (verb == "pwd") {
    static char dir[1024];
    rc = FTP_GetCurrentDir(session, dir);
    what = "FTP_GetCurrentDir";
    if (rc == 1) DataEvent("directory", {{"path", Gb2312ToUtf8(dir)}}, Shown(dir));
  } else if (verb == "cd") {
    rc = FTP_ChangeDir(session, names[0].c_str());
    what = "FTP_ChangeDir";
  } else if (verb == "cdup") {
    rc = FTP_CDUP(session);
    what = "FTP_CDUP";
  } else if (verb == "mkdir") {
    rc = FTP_CreateFileFolder(session, names[0].c_str());
    what = "FTP_CreateFileFolder";
  } else if (verb == "rmdir") {
    rc = FTP_DelFileFolder(session, names[0].c_str());
    what = "FTP_DelFileFolder";
  } else if (verb == "rm") {
    rc = FTP_DelFile(session, names[0].c_str());
    what = "FTP_DelFile";
  } else if (verb == "mv") {
    rc = FTP_ChangeName(session, names[0].c_str(), names[1].c_str());
    what = "FTP_ChangeName";
  } else if (verb == "get") {
    std::string path = spool.empty() ? local_get : spool;
    rc = FTP_DownLoad(session, a.block_kb, names[0].c_str(), path.c_str());
    what = "FTP_DownLoad";
    if (rc == 1) status = Follow(session, "download", path, false);
    if (rc == 1 && status == kOk && !spool.empty()) {
      FTP_CloseConnect(session);
      return CopyToStdout(spool) ? kOk : kFailed;
    }
  } else if (verb == "put") {
    std::string path = spool.empty() ? a.names[0] : spool;
    // Without a remote name, the local file's own name.
    std::string remote = names.size() > 1 ? names[1] : "";
    if (remote.empty()) {
      size_t slash = names[0].find_last_of("/\\");
      remote = slash == std::string::npos ? names[0] : names[0].substr(slash + 1);
    }
    if (remote.empty() || remote == "-") {
      FTP_CloseConnect(session);
      return UsageError("put from standard input needs a REMOTE name");
    }
    rc = FTP_UpLoad(session, path.c_str(), remote.c_str());
    what = "FTP_UpLoad";
    if (rc == 1) status = Follow(session, "upload", path, true);
    if (rc != 1 && rc == -1) {
      FTP_CloseConnect(session);
      return Failure(what, "ftp", rc, ReadFileReason(path));
    }
  }
  if (rc != 1) {
    // Minus a reply code: the server's own words beside the library's.
    status = Failure(what, "ftp", rc, rc < -99 ? ServerSaid(session) : "");
  } else if (status == kOk && verb != "ls" && verb != "pwd" && verb != "get" && verb != "put") {
    Event("done", {{"action", verb}}, verb + ": done");
  }
  FTP_CloseConnect(session);
  return status;
}

}  // namespace

void RegisterFtp(CLI::App& app, Commands* out) {
  auto args = std::make_shared<FtpArgs>();
  CLI::App* ftp = app.add_subcommand(
      "ftp",
      "work on an FTP server (passive mode unless --active); Ctrl-C halts a transfer, "
      "--deadline bounds the whole session");
  ftp->require_subcommand(1);
  ftp->add_option("--host", args->host, "the server")->required();
  ftp->add_option("--port", args->port, "the server's port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  CLI::Option* active =
      ftp->add_flag("--active", args->active, "active mode: the server connects back (PORT)");
  // The default; named for scripts that want to say so.
  ftp->add_flag("--passive", args->passive_flag, "passive mode: connect to the server (EPSV, PASV)")
      ->excludes(active);
  ftp->add_option("--user", args->user, "user name")->capture_default_str();
  ftp->add_option("--password-env", args->password_env,
                  "environment variable that holds the password")
      ->capture_default_str();
  ftp->add_option("--dir", args->dir, "change to this folder first");

  struct Shape {
    const char* verb;
    const char* help;
    std::vector<const char*> arguments;  // a trailing '?' marks an optional one
  };
  const std::vector<Shape> shapes = {
      {"ls", "list the folder", {}},
      {"pwd", "print the current folder", {}},
      {"cd", "change the folder (then nothing else: each run is a session of its own)", {"dir"}},
      {"cdup", "go to the parent folder", {}},
      {"mkdir", "create a folder", {"dir"}},
      {"rmdir", "remove a folder", {"dir"}},
      {"rm", "remove a file", {"file"}},
      {"mv", "rename a file or folder", {"old", "new"}},
      {"get", "download a file (LOCAL '-': standard output)", {"remote", "local?"}},
      {"put",
       "upload a file (LOCAL '-': standard input; REMOTE: LOCAL's own name)",
       {"local", "remote?"}},
  };
  for (const Shape& shape : shapes) {
    CLI::App* sub = ftp->add_subcommand(shape.verb, shape.help);
    for (const char* argument : shape.arguments) {
      std::string name = argument;
      bool optional = name.back() == '?';
      if (optional) name.pop_back();
      CLI::Option* o = sub->add_option_function<std::string>(
          name, [args](const std::string& v) { args->names.push_back(v); }, name);
      if (!optional) o->required();
    }
    std::string verb = shape.verb;
    if (verb == "get") {
      sub->add_option("--block-kb", args->block_kb, "download block in kilobytes (0: 50 KB)")
          ->check(CLI::Range(0, 65536))
          ->capture_default_str();
      sub->add_option("-o,--output", args->output, "the local file (as LOCAL)");
    }
    out->push_back({sub, "ftp " + verb, [args, verb] { return Run(*args, verb); }});
  }
}

}  // namespace qmcli
