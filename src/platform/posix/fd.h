// Descriptors that the POSIX seam hands out stay above standard input,
// output and error.
#ifndef QM_PLATFORM_POSIX_FD_H_
#define QM_PLATFORM_POSIX_FD_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm::posix {

// The lowest descriptor a handle may have. A host (a daemon, a service)
// may run with fds 0 to 2 closed, and the next socket would then get one
// of them; the families take 0 for "no handle", and a write to stdout or
// stderr by anyone in the process would land on the socket.
constexpr int kFirstHandleFd = 3;

// `fd` itself when it is at least kFirstHandleFd; else a close-on-exec
// duplicate at kFirstHandleFd or above, with `fd` closed. -1 (errno set,
// `fd` closed) when no duplicate can be made.
inline int AboveStdio(int fd) {
  if (fd < 0 || fd >= kFirstHandleFd) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstHandleFd);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

}  // namespace qm::posix

#endif  // QM_PLATFORM_POSIX_FD_H_
