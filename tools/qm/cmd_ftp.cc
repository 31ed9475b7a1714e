// qm ftp: the FTP client: listings, directories, downloads and uploads.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "console.h"
#include "quelmarn.h"

namespace qmcli {
namespace {

constexpr int kFtpIdle = 113;
constexpr int kFtpTransferring = 114;
constexpr int kFtpSucceeded = 118;
constexpr int kFtpRequesting = 120;

// Connects and logs in. The password comes from the environment variable
// named by --password-env (QM_FTP_PASSWORD by default) rather than the
// command line, where other users of the machine could read it.
int Connect(const Invocation& inv, int* session) {
  std::string host = inv.Get("host");
  if (host.empty()) return UsageError("--host is needed");
  std::string user = inv.Get("user", "anonymous");
  std::string variable = inv.Get("password-env", "QM_FTP_PASSWORD");
  const char* password = std::getenv(variable.c_str());
  std::string pass = password ? password : (user == "anonymous" ? "qm@" : "");
  int s = FTP_ConnectToServer(host.c_str(), user.c_str(), pass.c_str());
  if (s <= 0) return Fail("FTP_ConnectToServer", "ftp", s);
  *session = s;
  return kOk;
}

// Follows a transfer until its final state; Ctrl-C halts it.
int Follow(int session, const std::string& label, const std::string& local, bool upload) {
  Progress progress(label);
  std::int64_t total = upload ? FileSize(local) : -1;
  int percent = 0, state = kFtpRequesting, elapsed = 0;
  for (;;) {
    if (Interrupted()) {
      FTP_Halt(session);
      progress.Finish();
      std::fprintf(stderr, "qm: interrupted; the transfer was halted\n");
      return kInterrupted;
    }
    FTP_QueryStatus(session, &percent, &state, &elapsed);
    if (state != kFtpTransferring && state != kFtpRequesting) break;
    if (state == kFtpTransferring) {
      std::int64_t done = upload ? total * percent / 100 : FileSize(local);
      progress.Update(percent, done, total, elapsed);
    }
    SleepMs(100);
  }
  if (state == kFtpSucceeded) {
    std::int64_t size = FileSize(local);
    progress.Update(100, size, size, elapsed);
  }
  progress.Finish();
  std::printf("%s: state %d %s", label.c_str(), state, CodeText("ftp", state).c_str());
  if (state == kFtpSucceeded) std::printf(", %lld bytes in %d ms", static_cast<long long>(FileSize(local)), elapsed);
  std::printf("\n");
  return state == kFtpSucceeded ? kOk : kFailed;
}

int Run(const Invocation& inv) {
  const std::vector<std::string>& args = inv.Positional();
  const std::string& verb = args[0];
  struct Shape {
    const char* verb;
    size_t arguments;
  } shapes[] = {{"ls", 0}, {"pwd", 0}, {"cd", 1}, {"cdup", 0}, {"mkdir", 1}, {"rmdir", 1},
                {"rm", 1}, {"mv", 2},  {"get", 2}, {"put", 2}};
  const Shape* shape = nullptr;
  for (const Shape& s : shapes) {
    if (verb == s.verb) shape = &s;
  }
  if (!shape) return UsageError("unknown ftp action '" + verb + "'");
  if (args.size() - 1 != shape->arguments) return UsageError("wrong number of arguments for " + verb);
  // Names go to the server in its code page.
  std::vector<std::string> names;
  for (size_t i = 1; i < args.size(); ++i) names.push_back(FromTerminal(args[i]));

  int session = 0;
  if (int rc = Connect(inv, &session); rc != kOk) return rc;
  int rc = 1;
  int status = kOk;
  std::string what;
  if (inv.Has("dir")) {
    rc = FTP_ChangeDir(session, FromTerminal(inv.Get("dir")).c_str());
    if (rc != 1) {
      FTP_CloseConnect(session);
      return Fail("FTP_ChangeDir", "ftp", rc);
    }
  }
  if (verb == "ls") {
    static char listing[4097];
    rc = FTP_GetList(session, listing);
    what = "FTP_GetList";
    if (rc >= 0) {
      WriteStdout(ForTerminal(std::string(listing, static_cast<size_t>(rc))));
      rc = 1;
    }
  } else if (verb == "pwd") {
    static char dir[1024];
    rc = FTP_GetCurrentDir(session, dir);
    what = "FTP_GetCurrentDir";
    if (rc == 1) std::printf("%s\n", ForTerminal(dir).c_str());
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
    long long block = 0;
    if (!inv.GetInt("block-kb", 0, &block)) {
      FTP_CloseConnect(session);
      return kUsage;
    }
    rc = FTP_DownLoad(session, static_cast<int>(block), names[0].c_str(), args[2].c_str());
    what = "FTP_DownLoad";
    if (rc == 1) status = Follow(session, "download", args[2], false);
  } else if (verb == "put") {
    rc = FTP_UpLoad(session, args[1].c_str(), names[1].c_str());
    what = "FTP_UpLoad";
    if (rc == 1) status = Follow(session, "upload", args[1], true);
  }
  if (rc != 1) status = Fail(what, "ftp", rc);
  FTP_CloseConnect(session);
  return status;
}

}  // namespace

void RegisterFtp(std::vector<Command>* out) {
  out->push_back({"ftp", "",
                  "ls | pwd | cd DIR | cdup | mkdir DIR | rmdir DIR | rm FILE | mv OLD NEW | "
                  "get REMOTE LOCAL | put LOCAL REMOTE",
                  "work on an FTP server (port 21, active mode); Ctrl-C halts a transfer",
                  {{"host", "HOST", "the server", nullptr},
                   {"user", "NAME", "user name", "anonymous"},
                   {"password-env", "VAR", "environment variable that holds the password",
                    "QM_FTP_PASSWORD"},
                   {"dir", "DIR", "change to this folder first", nullptr},
                   {"block-kb", "KB", "download block in kilobytes (0: 50 KB)", "0"}},
                  1, 3, Run});
}

}  // namespace qmcli
