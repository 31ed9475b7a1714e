// Everything that uses a data connection (made as ftp/data_connection.h
// says): the listing, downloads and uploads in a worker thread, their
// progress and halting.
//
// A listing or transfer watches the control connection and the data
// connection together: the server's data connection is accepted as soon as
// it comes (before or after the preliminary reply), its data is read or
// written while replies arrive, and a reply that breaks the transfer off
// ends it at once.
#ifndef QM_FTP_TRANSFER_H_
#define QM_FTP_TRANSFER_H_

#include <cstdint>
#include <string>

#include "ftp/data_connection.h"
#include "ftp/session.h"
#include "platform/net.h"

namespace qm::ftp {

constexpr int kListingRoom = 4096;    // the host's buffer has one byte more
constexpr int kDefaultBlock = 51200;  // download block when the host gives 0
constexpr int kMaxBlock = 16 << 20;   // a larger block buys nothing but memory
// An upload's progress advances by this much.
constexpr int kUploadChunk = 51200;
// What one receive or one file read takes at most: larger than a block,
// which only sets how the progress advances.
constexpr int kIoPiece = 1 << 20;
// How often a worker that waits on its sockets looks at the halt request.
constexpr int kStopPollMs = 20;
// How long a transfer that this side broke off (halted, a local file
// failure, more data than announced) waits for the server's word on it,
// which keeps that reply from meeting the next command.
constexpr int kAbortReplyBoundMs = 500;

// The exports' work.
int GetList(int handle, char* listing);
// With `resume`, a download goes on from the end of the local file (REST)
// and an upload from the size of the server's file (APPE).
int StartDownload(int handle, int block_kb, const char* remote_name, const char* local_path,
                  bool resume);
int StartUpload(int handle, const char* local_path, const char* remote_name, bool resume);
int QueryStatus(int handle, int* percent, int* state, int* elapsed_ms);
int Halt(int handle);

// Stops the session's worker, if there is one, waits for it and resets the
// transfer record. The record is not held while the worker ends, so a
// query meanwhile sees the halted state.
void HaltTransfer(FtpSession& s);

// The size a 213 reply announces (0 when it names none).
std::uint64_t SizeFromReply(const char* reply);
// The download block for the host's value in kilobytes.
int BlockBytes(int block_kb);
// done * 100 / total, exactly.
std::uint64_t Percent(std::uint64_t done, std::uint64_t total);
// The progress the host sees of `done` bytes: whole blocks, and all of
// them at the end.
std::uint64_t Progress(std::uint64_t done, std::uint64_t total, int block);

}  // namespace qm::ftp

#endif  // QM_FTP_TRANSFER_H_
