// Files and folders on Win32.
#include <windows.h>

#include <vector>

#include "platform/file.h"

namespace qm::file {
namespace {

HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }

Handle SysOpen(const char* path, Access access) {
  // The sharing of the C library's fopen: others may read and write.
  HANDLE h =
      access == Access::kRead
          ? CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
          : CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  return reinterpret_cast<Handle>(h);
}

bool SysSeek(Handle h, std::int64_t offset, bool from_end) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  // With from_end, a negative offset steps back: -10 lands 10 bytes before the end. A position
  // past the end is accepted too, and the file does not grow until something is written there.
  return SetFilePointerEx(H(h), distance, nullptr, from_end ? FILE_END : FILE_BEGIN) != 0;
}

std::int64_t SysTell(Handle h) {
  LARGE_INTEGER zero, pos;
  zero.QuadPart = 0;
  // A move by 0 from the current position reports it without changing it.
  if (!SetFilePointerEx(H(h), zero, &pos, FILE_CURRENT)) return -1;
  return pos.QuadPart;
}

int SysRead(Handle h, void* buffer, int count) {
  auto* p = static_cast<char*>(buffer);
  int done = 0;
  // Short reads are continued until the count is met or a read gives 0 bytes, the end of the file.
  // With 10 asked and 4 left, the first pass gets 4, the second 0, and the result is 4.
  while (done < count) {
    DWORD n = 0;
    if (!ReadFile(H(h), p + done, static_cast<DWORD>(count - done), &n, nullptr)) {
      // Bytes already read outrank the error: -1 means that nothing was read before it.
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

int SysWrite(Handle h, const void* data, int count) {
  const auto* p = static_cast<const char*>(data);
  int done = 0;
  while (done < count) {
    DWORD n = 0;
    // A write that succeeds with 0 bytes must also stop the loop, or it would never end. Failure
    // shows only as a result below `count`; there is no -1 as in SysRead.
    if (!WriteFile(H(h), p + done, static_cast<DWORD>(count - done), &n, nullptr) || n == 0) {
      break;
    }
    done += static_cast<int>(n);
  }
  return done;
}

bool SysClose(Handle h) { return CloseHandle(H(h)) != 0; }

bool SysRemove(const char* path) { return DeleteFileA(path) != 0; }

const Ops kSystemOps = {SysOpen, SysSeek, SysTell, SysRead, SysWrite, SysClose, SysRemove};

}  // namespace

const Ops& SystemOps() { return kSystemOps; }

char Separator() { return '\\'; }

bool ExecutableFolder(std::string* folder) {
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return false;
    // A result equal to the buffer's size means that the path was cut, so only a smaller one is
    // used.
    if (n < buf.size()) {
      std::string path(buf.data(), n);
      // The separator stays in the result: C:\app\tool.exe gives C:\app\, and a name can be
      // appended directly.
      size_t cut = path.find_last_of("\\/");
      if (cut == std::string::npos) return false;
      *folder = path.substr(0, cut + 1);
      return true;
    }
    // Doubling from 261 passes 65536 at 66816, the last size tried.
    if (buf.size() >= 65536) return false;
    buf.resize(buf.size() * 2);
  }
}

bool TraceLogFolder(std::string* folder) {
  std::string exe;
  if (!ExecutableFolder(&exe)) return false;
  std::string dir = exe + "log";
  // The outcome is not asked: true says that the path was formed, not that the folder exists.
  if (!IsDirectory(dir.c_str())) MakeDirectory(dir.c_str());
  *folder = dir;
  return true;
}

bool IsDirectory(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would make a missing path
  // look like a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Also false when the folder already exists.
bool MakeDirectory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

bool AppendBytes(const char* path, const char* bytes, std::size_t count) {
  // FILE_APPEND_DATA makes each write land at the end as a whole, also when
  // several threads or processes append to one file.
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = WriteFile(h, bytes, static_cast<DWORD>(count), &n, nullptr) && n == count;
  // CloseHandle stands first so that the handle is closed after a failed write too.
  return CloseHandle(h) && ok;
}

}  // namespace qm::file
