// The one translator from errno to Windows Sockets error codes, and the
// per-thread last socket error of the POSIX seam.
#ifndef QM_PLATFORM_POSIX_ERRORS_H_
#define QM_PLATFORM_POSIX_ERRORS_H_

namespace qm::net {

int WsaErrorFromErrno(int e);
void SetLastSocketError(int wsa_error);
void SetLastSocketErrorFromErrno(int e);
int LastSocketError();

}  // namespace qm::net

#endif  // QM_PLATFORM_POSIX_ERRORS_H_
