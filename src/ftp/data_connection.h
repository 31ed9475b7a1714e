// The data connection of a listing or transfer, made either way:
//
//  - active: a listener on the session's local address and the next data
//    port, announced with PORT; the server connects to it, and only a
//    connection from the server's address is taken;
//  - passive: EPSV, and on a refusal or an answer that names no port,
//    PASV; the client connects to the port the server names. The address
//    inside a 227 is not used: the connection goes to the address of the
//    control connection (a server behind NAT names an address of its own
//    network; a hostile one could name a third host).
#ifndef QM_FTP_DATA_CONNECTION_H_
#define QM_FTP_DATA_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "ftp/session.h"
#include "platform/net.h"

namespace qm::ftp {

// How long the server may take to open a data connection once it has
// answered the command (active), or to take ours (passive).
constexpr int kDataConnectionBoundMs = 30000;

// The two sockets of a data connection; either may be invalid. Closes what
// it holds when it goes.
struct DataChannel {
  net::Handle listener = net::kInvalidHandle;  // active only
  net::Handle data = net::kInvalidHandle;      // passive: connected at open
  DataChannel() = default;
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;
  ~DataChannel() { Close(); }
  void CloseListener();
  void CloseData();
  void Close() {
    CloseListener();
    CloseData();
  }
};

// Prepares the data connection in the session's mode. Returns 1; or for
// active mode the result of OpenDataListener; for passive mode minus the
// code of a refused PASV (minus 227 for one that names no valid port),
// kSendFailed, kNoReply, kSocketCreateFailed, or kConnectFailed when the
// server's port cannot be reached within kDataConnectionBoundMs (or the
// session's halt came first). What was opened stays in *channel.
int OpenDataChannel(FtpSession& s, DataChannel* channel);

// "h1,h2,h3,h4,p1,p2" for the local address and port.
std::string PortArgument(const char* local_address, int port);

// Opens a listener on the session's local address and the next data port
// and announces it with PORT. Returns 1 when the server answered 200, a
// code, or minus the reply code (0 for no reply). The listener, once
// created, is handed to the caller in every case.
int OpenDataListener(FtpSession& s, net::Handle* listener);

// Takes a pending connection from the (non-blocking) listener: 1 when the
// server's was accepted into *data (non-blocking); 0 when none was waiting
// or it came from another address (it is closed); -1 when the listener
// failed.
int TryAccept(net::Handle listener, const net::Ipv4& server, net::Handle* data);

// The port of a 229 reply, "(|||port|)" with any one delimiter of
// printable ASCII; 0 when the reply names none (or not one in 1..65535).
int PortFromEpsv(const char* reply);
// The port of a 227 reply: the six numbers after the code, with or
// without parentheses (each 0..255; the port not 0); 0 when there are none.
// *address gets the four numbers that name the server's address.
int PortFromPasv(const char* reply, net::Ipv4* address);

}  // namespace qm::ftp

#endif  // QM_FTP_DATA_CONNECTION_H_
