// Files and folders: the seam over Win32 files and POSIX file descriptors.
//
// Paths are 8-bit texts as hosts pass them (the ANSI code page on Windows,
// bytes on Linux). File handles are opaque; kNoFile marks none.
//
// The handle operations go through a table that a test may substitute, so
// that failures a real file system cannot be made to show (a seek or a
// close that fails) can be reached.
//
// Thread-safety: every function may be called from any thread; a handle is
// used by one thread at a time. Substitute is for tests and is not
// synchronised with calls in flight.
#ifndef QM_PLATFORM_FILE_H_
#define QM_PLATFORM_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::file {

// The separator of path components: '\\' on Windows, '/' on Linux.
char Separator();

// The folder of the running program's executable file, up to and including
// its last separator. False when it cannot be read.
bool ExecutableFolder(std::string* folder);

// The folder of the datagram channels' trace files, without a final
// separator, made (with the folders above it) when missing. False when
// there is none to be had.
//  Windows: "log" in the executable's folder.
//  Linux: the folder that QUELMARN_LOG_DIR names; else "log" in the
//  executable's folder when it is a folder that may be written, or may be
//  made there; else $XDG_STATE_HOME/quelmarn/log (an absolute one), or
//  $HOME/.local/state/quelmarn/log.
bool TraceLogFolder(std::string* folder);

bool IsDirectory(const char* path);
// Creates one folder (its parent must exist). False when it was not made.
bool MakeDirectory(const char* path);

// Opens the file for appending (creating it when missing), writes the bytes
// at its end as one write, and closes it. False when any step failed.
bool AppendBytes(const char* path, const char* bytes, std::size_t count);

using Handle = std::intptr_t;
constexpr Handle kNoFile = -1;

enum class Access {
  kRead,         // an existing file, for reading
  kCreateEmpty,  // for reading and writing, created or emptied
};

struct Ops {
  // kNoFile on failure (also when the path names a folder).
  Handle (*open)(const char* path, Access access);
  // Moves to offset from the start, or from the end when from_end.
  bool (*seek)(Handle h, std::int64_t offset, bool from_end);
  // The current position, or -1.
  std::int64_t (*tell)(Handle h);
  // Reads up to count bytes; fewer only at the end of the file. -1 on
  // failure.
  int (*read)(Handle h, void* buffer, int count);
  // Writes count bytes; returns how many went (fewer on failure).
  int (*write)(Handle h, const void* data, int count);
  bool (*close)(Handle h);
  bool (*remove)(const char* path);
};

// The system's operations.
const Ops& SystemOps();

namespace detail {
inline std::atomic<const Ops*> substitute{nullptr};
}  // namespace detail

// Replaces the operations that the functions below use; null restores the
// system's.
inline void Substitute(const Ops* ops) { detail::substitute.store(ops); }

inline const Ops& CurrentOps() {
  const Ops* ops = detail::substitute.load();
  return ops ? *ops : SystemOps();
}

inline Handle Open(const char* path, Access access) { return CurrentOps().open(path, access); }
inline bool Seek(Handle h, std::int64_t offset, bool from_end) {
  return CurrentOps().seek(h, offset, from_end);
}
inline std::int64_t Tell(Handle h) { return CurrentOps().tell(h); }
inline int Read(Handle h, void* buffer, int count) { return CurrentOps().read(h, buffer, count); }
inline int Write(Handle h, const void* data, int count) {
  return CurrentOps().write(h, data, count);
}
inline bool Close(Handle h) { return CurrentOps().close(h); }
inline bool Remove(const char* path) { return CurrentOps().remove(path); }

}  // namespace qm::file

#endif  // QM_PLATFORM_FILE_H_
