// Everything that uses a data connection: the active-mode listener and its
// PORT line, the listing, downloads and uploads in a worker thread, their
// progress and halting.
#ifndef QM_FTP_TRANSFER_H_
#define QM_FTP_TRANSFER_H_

#include <cstdint>
#include <string>

#include "ftp/session.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace qm::ftp {

constexpr int kListingRoom = 4096;        // one receive; the host's buffer has one byte more
constexpr int kDefaultBlock = 51200;      // download block when the host gives 0
constexpr int kMaxBlock = 16 << 20;       // a larger block buys nothing but memory
constexpr int kUploadChunk = 51200;
constexpr int kIdlePauseMs = 80;          // after a receive that brought nothing
// How often a worker that waits on a socket looks at its stop event.
constexpr int kStopPollMs = 20;
// How long the server may take to open a data connection.
constexpr int kDataConnectionBoundMs = 30000;
// How long a halted worker waits for the server's word on the transfer it
// broke off (which keeps that reply from meeting the next command).
constexpr int kHaltReplyBoundMs = 500;

// "h1,h2,h3,h4,p1,p2" for the local address and port.
std::string PortArgument(const char* local_address, int port);

// Opens a listener on the session's local address and the next data port
// and announces it with PORT. Returns 1 when the server answered 200, a
// code, or minus the reply code (0 for no reply). The listener, once
// created, is handed to the caller in every case.
int OpenDataListener(FtpSession& s, net::Handle* listener);

// Accepts the server's data connection within bound_ms; connections from
// any other address are closed and the wait goes on. With a stop event,
// a set event ends the wait and sets *halted. kInvalidHandle when none came.
net::Handle AcceptDataConnection(net::Handle listener, const net::Ipv4& server, int bound_ms,
                                 AutoResetEvent* stop, bool* halted);

// The exports' work.
int GetList(int handle, char* listing);
int StartDownload(int handle, int block_kb, const char* remote_name, const char* local_path);
int StartUpload(int handle, const char* local_path, const char* remote_name);
int QueryStatus(int handle, int* percent, int* state, int* elapsed_ms);
int Halt(int handle);

// Stops the session's worker, if there is one, waits for it and resets the
// transfer record.
void HaltTransfer(FtpSession& s);

// The size a 213 reply announces (0 when it names none).
std::uint64_t SizeFromReply(const char* reply);
// The download block for the host's value in kilobytes.
int BlockBytes(int block_kb);
// done * 100 / total, exactly.
std::uint64_t Percent(std::uint64_t done, std::uint64_t total);

}  // namespace qm::ftp

#endif  // QM_FTP_TRANSFER_H_
