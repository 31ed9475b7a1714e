// Files and folders on POSIX.
#include "platform/file.h"
#include "platform/posix/trace_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace qm::file {
namespace {

// Supplies the table of file operations that SystemOps hands out, and finds and creates the folder
// for trace logs. Reads and writes carry on after signals and partial transfers. TraceLogFolder
// gathers the environment, the executable's location and the access checks, lets
// ChooseTraceLogFolder pick a path from those inputs alone, then creates it.
int Fd(Handle h) { return static_cast<int>(h); }

Handle SysOpen(const char* path, Access access) {
  // Any access other than kRead creates the file or empties an existing one.
  int flags = access == Access::kRead ? O_RDONLY : (O_RDWR | O_CREAT | O_TRUNC);
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoFile;
  // A folder opens for reading here but not on Windows; refuse it alike.
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return kNoFile;
  }
  return fd;
}

bool SysSeek(Handle h, std::int64_t offset, bool from_end) {
  return lseek(Fd(h), static_cast<off_t>(offset), from_end ? SEEK_END : SEEK_SET) >= 0;
}

std::int64_t SysTell(Handle h) {
  off_t pos = lseek(Fd(h), 0, SEEK_CUR);
  return pos < 0 ? -1 : static_cast<std::int64_t>(pos);
}

// Returns less than count at the end of the file or when an error follows some bytes; -1 means
// that nothing was read before the error.
int SysRead(Handle h, void* buffer, int count) {
  auto* p = static_cast<char*>(buffer);
  int done = 0;
  while (done < count) {
    ssize_t n = read(Fd(h), p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

// Never returns -1: a failure gives the bytes written so far, possibly 0, so callers detect it by
// comparing with count.
int SysWrite(Handle h, const void* data, int count) {
  const auto* p = static_cast<const char*>(data);
  int done = 0;
  while (done < count) {
    ssize_t n = write(Fd(h), p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

// Not repeated on EINTR: Linux has released the descriptor even then, and a second close could hit
// a number just given to another thread.
bool SysClose(Handle h) { return close(Fd(h)) == 0; }

bool SysRemove(const char* path) { return unlink(path) == 0; }

const Ops kSystemOps = {SysOpen, SysSeek, SysTell, SysRead, SysWrite, SysClose, SysRemove};

}  // namespace

const Ops& SystemOps() { return kSystemOps; }

char Separator() { return '/'; }

bool ExecutableFolder(std::string* folder) {
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return false;
    // readlink cuts a long path without saying so, so a result that fills the buffer is read again
    // into one twice the size.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The slash is kept, as ChooseTraceLogFolder appends "log" directly: "/opt/app/tool" gives
      // "/opt/app/".
      size_t cut = path.rfind('/');
      if (cut == std::string::npos) return false;
      *folder = path.substr(0, cut + 1);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// The first usable input wins, and the file system is not touched. With only home set to
// "/home/u", the result is "/home/u/.local/state/quelmarn/log"; an empty result means there is no
// candidate.
std::string ChooseTraceLogFolder(const TraceFolderInputs& in) {
  if (!in.log_dir_setting.empty()) return in.log_dir_setting;
  if (!in.executable_folder.empty() && in.executable_folder_writable) {
    return in.executable_folder + "log";
  }
  // The XDG base directories: a relative value is to be ignored.
  if (!in.xdg_state_home.empty() && in.xdg_state_home[0] == '/') {
    return in.xdg_state_home + "/quelmarn/log";
  }
  if (!in.home.empty()) return in.home + "/.local/state/quelmarn/log";
  return "";
}

namespace {

// An unset variable and an empty one look the same to the caller.
std::string Environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Writable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// mkdir -p.
bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
    std::string part = cut == std::string::npos ? path : path.substr(0, cut);
    if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      return false;
    }
    if (cut == std::string::npos) break;
  }
  return IsDirectory(path.c_str());
}

}  // namespace

bool TraceLogFolder(std::string* folder) {
  TraceFolderInputs in;
  in.log_dir_setting = Environment(kLogDirVariable);
  if (ExecutableFolder(&in.executable_folder)) {
    // An installed program's folder (/usr/bin) is not the user's to write;
    // nor is a "log" there that is not a folder.
    const std::string log = in.executable_folder + "log";
    in.executable_folder_writable =
        IsDirectory(log.c_str()) ? Writable(log) : !Exists(log) && Writable(in.executable_folder);
  }
  in.xdg_state_home = Environment("XDG_STATE_HOME");
  in.home = Environment("HOME");
  std::string chosen = ChooseTraceLogFolder(in);
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  if (chosen.empty() || !MakeFolders(chosen)) return false;
  *folder = chosen;
  return true;
}

bool IsDirectory(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one level only, and fails if the path already exists.
bool MakeDirectory(const char* path) { return mkdir(path, 0777) == 0; }

bool AppendBytes(const char* path, const char* bytes, std::size_t count) {
  int fd;
  do {
    // O_APPEND puts each write at the current end of the file, so bytes added meanwhile by other
    // writers are not overwritten.
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = SysWrite(fd, bytes, static_cast<int>(count)) == static_cast<int>(count);
  // close comes first in the test so that it runs after a short write too; its own failure also
  // counts.
  return close(fd) == 0 && ok;
}

}  // namespace qm::file
