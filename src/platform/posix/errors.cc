#include "platform/posix/errors.h"

#include <cerrno>

#include "platform/net.h"

namespace qm::net {
namespace {

// Static TLS: a host loads the library with dlopen, and a dynamic TLS block
// of a dlopen'd library makes the leak checker of GCC 12's sanitizers (on
// glibc 2.36) crash at exit, depending on the layout of the host. Four bytes
// fit the static TLS that glibc keeps for such libraries.
__attribute__((tls_model("initial-exec"))) thread_local int t_last_error = 0;

struct ErrnoMapping {
  int errno_value;
  int wsa_error;
};

// Linux reports a closed or foreign descriptor as EBADF or ENOTSOCK where
// Windows says WSAENOTSOCK; EPIPE is a connection the peer reset.
constexpr ErrnoMapping kMappings[] = {
    {EINTR, kWsaEintr},
    {EBADF, kWsaEnotsock},
    {ENOTSOCK, kWsaEnotsock},
    {EACCES, kWsaEacces},
    {EPERM, kWsaEacces},
    {EFAULT, kWsaEfault},
    {EINVAL, kWsaEinval},
    {EMFILE, kWsaEmfile},
    {ENFILE, kWsaEmfile},
    {EWOULDBLOCK, kWsaEwouldblock},
    {EINPROGRESS, kWsaEinprogress},
    {EALREADY, kWsaEalready},
    {EMSGSIZE, kWsaEmsgsize},
    {EPROTONOSUPPORT, kWsaEprotonosupport},
    {EOPNOTSUPP, kWsaEopnotsupp},
    {EAFNOSUPPORT, kWsaEafnosupport},
    {EADDRINUSE, kWsaEaddrinuse},
    {EADDRNOTAVAIL, kWsaEaddrnotavail},
    {ENETDOWN, kWsaEnetdown},
    {ENETUNREACH, kWsaEnetunreach},
    {ECONNABORTED, kWsaEconnaborted},
    {ECONNRESET, kWsaEconnreset},
    {EPIPE, kWsaEconnreset},
    {ENOBUFS, kWsaEnobufs},
    {ENOMEM, kWsaEnobufs},
    {EISCONN, kWsaEisconn},
    {ENOTCONN, kWsaEnotconn},
    {ESHUTDOWN, kWsaEshutdown},
    {ETIMEDOUT, kWsaEtimedout},
    {ECONNREFUSED, kWsaEconnrefused},
    {EHOSTUNREACH, kWsaEhostunreach},
    {EHOSTDOWN, kWsaEhostunreach},
};

}  // namespace

int WsaErrorFromErrno(int e) {
  for (const ErrnoMapping& m : kMappings) {
    if (m.errno_value == e) return m.wsa_error;
  }
  return kWsaSyscallfailure;
}

void SetLastSocketError(int wsa_error) { t_last_error = wsa_error; }
void SetLastSocketErrorFromErrno(int e) { t_last_error = WsaErrorFromErrno(e); }
int LastSocketError() { return t_last_error; }

}  // namespace qm::net
