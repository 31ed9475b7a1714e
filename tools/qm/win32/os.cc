// qm's seam on Windows: the console, Windows Sockets and the C runtime's
// files.
#include "os.h"

#include "quelmarn.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qmcli::os {
namespace {

// An auto-reset event: a signal sent while nobody waits is kept for the next WaitForStop, several
// such signals count as one, and one wait uses it up.
HANDLE g_wake = nullptr;  // set by the control handler and by Wake
void (*g_on_stop)(StopReason) = nullptr;
int g_terminate_grace_ms = 0;

// Windows runs this on a thread of its own, so the on_stop callback runs alongside the main thread
// and must allow for that.
BOOL WINAPI OnControl(DWORD type) {
  StopReason reason = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? StopReason::kInterrupt
                                                                       : StopReason::kTerminate;
  // The callback comes before the event, so a thread woken in WaitForStop finds whatever the
  // callback recorded.
  if (g_on_stop) g_on_stop(reason);
  SetEvent(g_wake);
  if (reason == StopReason::kTerminate) {
    // The system ends the process when this handler returns: give the
    // main thread its grace first.
    Sleep(static_cast<DWORD>(g_terminate_grace_ms));
  }
  // TRUE keeps the default handler from running, which would end the process at Ctrl+C.
  return TRUE;
}

// The static initialiser runs WSAStartup once, even with several threads calling; later calls get
// the same result, a failure included.
bool StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The common socket errors in words, with their numbers.
std::string ErrorText(int error) {
  const char* text = nullptr;
  switch (error) {
    case WSAEADDRINUSE:
      text = "address already in use";
      break;
    case WSAEADDRNOTAVAIL:
      text = "cannot assign requested address (not an address of this machine)";
      break;
    case WSAEACCES:
      text = "permission denied";
      break;
    case WSAECONNREFUSED:
      text = "connection refused";
      break;
    case WSAETIMEDOUT:
      text = "connection timed out";
      break;
    case WSAENETUNREACH:
      text = "network is unreachable";
      break;
    case WSAEHOSTUNREACH:
      text = "no route to host";
      break;
    case WSAHOST_NOT_FOUND:
      text = "host not found";
      break;
    case WSANO_DATA:
      text = "the name has no address";
      break;
    case WSATRY_AGAIN:
      text = "temporary failure in name resolution";
      break;
    default:
      break;
  }
  // The number is appended in both cases, so an unlisted code can still be looked up: 10061 gives
  // "connection refused (error 10061)", an unlisted one "socket error (error N)".
  std::string out = text ? text : "socket error";
  return out + " (error " + std::to_string(error) + ")";
}

sockaddr_in ToSockaddr(const Address& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, addr.a, 4);
  // Network byte order: port 80 is stored as the bytes 00 50. The cast keeps 16 bits, so the
  // caller must pass 0 to 65535.
  sa.sin_port = htons(static_cast<unsigned short>(port));
  return sa;
}

}  // namespace

// In text mode the runtime would write each LF as CR LF and take a Ctrl-Z in the input for its
// end.
void SetBinaryStdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

bool TerminalIsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

bool WriteConsoleText(std::FILE* stream, const std::string& bytes, bool utf8) {
  // Converted with the GB2312 table itself, not the process's ANSI code
  // page, which under wine follows the Unix locale.
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, so false tells the caller that nothing was written
  // here.
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  // Keeps the length well inside int, which the conversion calls take.
  if (bytes.size() >= 0x10000000) return false;
  const int size = static_cast<int>(bytes.size());
  const UINT page = utf8 ? CP_UTF8 : 936;
  // The first call only counts the wide characters. Empty input gives 0 and so returns false.
  int n = MultiByteToWideChar(page, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), size, wide.data(), n);
  // WriteConsoleW bypasses the stream's buffer; without the flush, text printed earlier could
  // appear after this.
  std::fflush(stream);
  DWORD written = 0;
  return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) !=
         0;
}

void PrepareStops(void (*on_stop)(StopReason), int terminate_grace_ms) {
  g_on_stop = on_stop;
  g_terminate_grace_ms = terminate_grace_ms;
  g_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Installed last, since a control event may arrive at once and the handler uses the callback,
  // the grace and the event.
  SetConsoleCtrlHandler(OnControl, TRUE);
}

StopReason WaitForStop(std::int64_t ms) {
  // Negative waits without end. The cap keeps a long wait from being cut to 32 bits or from
  // equalling INFINITE (0xFFFFFFFF).
  DWORD wait = ms < 0 ? INFINITE : static_cast<DWORD>(std::min<std::int64_t>(ms, 0x7FFFFFF0));
  WaitForSingleObject(g_wake, wait);
  return StopReason::kNone;  // the control handler took the stop itself
}

void Wake() {
  if (g_wake) SetEvent(g_wake);
}

void ExitProcessNow(int status) { ExitProcess(static_cast<UINT>(status)); }

// Takes the first IPv4 address of the list; on failure *out stays untouched.
bool Resolve(const std::string& host, Address* out, std::string* why) {
  if (!StartSockets()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || !list) {
    if (why) *why = ErrorText(WSAGetLastError());
    return false;
  }
  std::memcpy(out->a, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, 4);
  freeaddrinfo(list);
  return true;
}

// Tries the bind for real and closes the socket again, so "" means only that the address and port
// were free at that moment.
std::string BindError(bool tcp, const Address& addr, int port, bool* no_socket) {
  sockaddr_in sa = ToSockaddr(addr, port);
  SOCKET s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  *no_socket = s == INVALID_SOCKET;
  if (s == INVALID_SOCKET) return ErrorText(WSAGetLastError());
  int rc = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Read before closesocket, which may overwrite the last error.
  int error = WSAGetLastError();
  closesocket(s);
  return rc == 0 ? "" : ErrorText(error);
}

std::string ConnectError(const Address& addr, int port, int timeout_ms, bool* no_socket) {
  sockaddr_in sa = ToSockaddr(addr, port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  *no_socket = s == INVALID_SOCKET;
  if (s == INVALID_SOCKET) return ErrorText(WSAGetLastError());
  int error = 0;
  u_long nonblocking = 1;
  // A blocking connect would wait for the system's own limit; nonblocking, select can hold it to
  // timeout_ms.
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      // Winsock reports a failed connect in the except set, not the writable one; without this a
      // refusal would look like a time-out.
      FD_SET(s, &failed);
      // Seconds and microseconds: 2500 ms becomes 2 and 500000.
      timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
      int n = select(0, nullptr, &writable, &failed, &tv);
      if (n == 0) {
        error = WSAETIMEDOUT;
      } else {
        int len = sizeof error;
        // Replaces WSAEWOULDBLOCK with the connect's own outcome, 0 when it succeeded.
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
      }
    }
  }
  closesocket(s);
  return error == 0 ? "" : ErrorText(error);
}

std::string WriteError(const std::string& path) {
  errno = 0;
  // _O_EXCL makes this succeed only for a file that did not exist, so the _unlink below never
  // removes one that was there before.
  int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, 0644);
  // Opened without _O_TRUNC, so an existing file keeps its contents. If this open fails too, errno
  // holds its reason instead of EEXIST.
  int existing = fd < 0 && errno == EEXIST ? _open(path.c_str(), _O_WRONLY | _O_BINARY) : -1;
  int error = errno;
  if (fd >= 0) {
    _close(fd);
    _unlink(path.c_str());
    return "";
  }
  if (existing >= 0) {
    _close(existing);
    return "";
  }
  return std::strerror(error);
}

PingRights CheckPingRights() {
  PingRights r;
  if (!StartSockets()) return r;
  // The socket the library's Ping opens. Under wine the wine server opens
  // it on Linux, with the server's rights.
  SOCKET s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s != INVALID_SOCKET) {
    closesocket(s);
    return r;
  }
  int error = WSAGetLastError();
  // Only a refusal for lack of rights goes on to the echo test; other errors say nothing about
  // rights.
  if (error != WSAEACCES) return r;
  // Without the rights for a raw socket Ping asks the system's echo
  // service, which needs none; only where that fails too (under wine
  // without the Linux rights) is loopback silent.
  if (Ping("127.0.0.1")) return r;
  r.missing = true;
  r.explanation =
      "the system refuses this process an ICMP socket (" + ErrorText(error) +
      ") and its echo service sends nothing; under wine these are the Linux rights of the "
      "wine server, which has neither CAP_NET_RAW nor a group inside net.ipv4.ping_group_range";
  r.needs =
      "Ping needs an administrator's rights or the system's echo service (iphlpapi), and under "
      "wine a wine server started with CAP_NET_RAW or in a group inside "
      "net.ipv4.ping_group_range";
  return r;
}

bool IgnoresEcho() { return false; }  // not to be told from here

// A fixed text; ConnectError goes by its own timeout_ms.
const char* ConnectGiveUp() { return "21 s"; }

}  // namespace qmcli::os
