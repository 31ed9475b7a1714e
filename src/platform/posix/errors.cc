#include "platform/posix/errors.h"

#include <cerrno>

#include "platform/net.h"

namespace qm::net {
namespace {

thread_local int t_last_error = 0;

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
