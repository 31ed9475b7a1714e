#include "ftp/transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/export.h"
#include "frame/resolve.h"
#include "ftp/local_file.h"
#include "platform/clock.h"

namespace qm::ftp {
namespace {

constexpr std::int64_t kStopPollUs = kStopPollMs * 1000;

void CloseIfOpen(net::Handle* h) {
  if (*h != net::kInvalidHandle) {
    net::Close(*h);
    *h = net::kInvalidHandle;
  }
}

bool WouldBlock() { return net::LastError() == net::kWsaEwouldblock; }

// Sends all of `length` bytes on a non-blocking socket, looking at the stop
// event while the peer does not take them. 1 sent, 0 stopped, -1 failed.
int SendAll(net::Handle h, const char* data, int length, AutoResetEvent& stop) {
  while (length > 0) {
    int n = net::Send(h, data, length);
    if (n > 0) {
      data += n;
      length -= n;
      continue;
    }
    if (n < 0 && !WouldBlock()) return -1;
    if (stop.Wait(0)) return 0;
    if (net::WaitWritable(h, kStopPollUs) < 0) return -1;
  }
  return 1;
}

// Whether a reply text holds more than its first line.
bool HasLaterLine(const char* text) {
  const char* end = std::strchr(text, '\n');
  return end != nullptr && end[1] != '\0';
}

// The checks of a reply that opens a data transfer: 150, or 125 (the data
// connection is already open), and for a download also 226 (the transfer is
// already over). Returns 1 or the failure of the last check.
int CheckOpening(const char* reply, bool accept_completion) {
  int rc = CheckReply(reply, 150);
  if (rc != kOk) rc = CheckReply(reply, 125);
  if (rc != kOk && accept_completion) rc = CheckReply(reply, 226);
  return rc;
}

void DownloadWorker(FtpSession& s, AutoResetEvent& stop) {
  std::vector<char> block(static_cast<std::size_t>(s.block_size) + 1);
  net::Handle listener = net::kInvalidHandle;
  net::Handle data = net::kInvalidHandle;
  LocalFile file;
  bool halted = false;
  // All bytes are through: Succeeded, unless the final reply says otherwise.
  // Until then the host sees the transfer under way (at 100 %).
  bool succeeded = false;
  Reply reply;

  // Any reply to TYPE will do.
  int rc = SendCommand(s.control, "TYPE ", "I", &reply, kReplyBoundMs, &s.halting);
  if (rc == kOk) rc = OpenDataListener(s, &listener);
  if (rc == kOk) {
    rc = SendCommand(s.control, "RETR ", s.first_name.c_str(), &reply, kReplyBoundMs, &s.halting);
    if (rc == kOk) rc = CheckOpening(reply.text, true);
  }
  if (rc == kOk) {
    data = AcceptDataConnection(listener, s.server, kDataConnectionBoundMs, &stop, &halted);
    if (data == net::kInvalidHandle) rc = halted ? static_cast<int>(kHalted) : kListenFailed;
  }
  if (rc != kOk) {
    s.state = rc;
  } else {
    file.OpenForWriting(s.second_name.c_str());  // a failure shows at the first write
    s.state = kTransferring;
    const std::uint64_t total = s.total_size;
    for (;;) {
      if (stop.Wait(0)) {
        halted = true;
        s.state = kHalted;
        break;
      }
      if (s.state != kTransferring) break;
      if (total != 0 && s.bytes_done == total) {
        succeeded = true;
        break;
      }
      int ready = net::WaitReadable(data, kStopPollUs);
      if (ready == 0) continue;
      int n = ready > 0 ? net::Recv(data, block.data(), s.block_size) : -1;
      if (n > 0) {
        if (file.Write(block.data(), static_cast<std::size_t>(n)) != 1) {
          s.state = kFileWriteFailed;
          break;
        }
        s.bytes_done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && WouldBlock()) continue;
      // Closed or failed before every announced byte came: try again after
      // a pause, until a halt.
      if (stop.Wait(kIdlePauseMs)) {
        halted = true;
        s.state = kHalted;
        break;
      }
    }
  }
  file.Close();
  bool had_data = data != net::kInvalidHandle;
  CloseIfOpen(&listener);
  CloseIfOpen(&data);

  // The server's word on the transfer; it comes once the data has gone and
  // the server has closed its side.
  reply.Clear();
  int wait = halted ? kHaltReplyBoundMs : had_data ? kReplyBoundMs : kControlTimeoutMs;
  const std::atomic<bool>* abandon = halted ? nullptr : &s.halting;
  int check = ReadReply(s.control, &reply, wait, abandon) == kOk ? CheckReply(reply.text, 226) : kOk;
  if (check != kOk) {
    s.state = check;
  } else if (succeeded) {
    s.state = kSucceeded;
  }
}

void UploadWorker(FtpSession& s, AutoResetEvent& stop) {
  std::vector<char> chunk(kUploadChunk + 1);
  net::Handle listener = net::kInvalidHandle;
  net::Handle data = net::kInvalidHandle;
  LocalFile file;
  bool halted = false;
  bool succeeded = false;  // as for a download: final once the server confirms
  Reply reply;

  // Binary, as for a download: a server's default type is ASCII, in which
  // it would rewrite the line ends of the file.
  int rc = SendCommand(s.control, "TYPE ", "I", &reply, kReplyBoundMs, &s.halting);
  if (rc != kOk) {
    s.state = rc;  // the control connection is gone: no final reply
    return;
  }
  // A failure from here to the data connection leaves the state
  // Transferring: the final reply decides.
  rc = OpenDataListener(s, &listener);
  if (rc == kOk) {
    rc = SendCommand(s.control, "STOR ", s.second_name.c_str(), &reply, kReplyBoundMs, &s.halting);
    if (rc == kOk) rc = CheckOpening(reply.text, false);
  }
  if (rc == kOk) {
    data = AcceptDataConnection(listener, s.server, kDataConnectionBoundMs, &stop, &halted);
    if (halted) s.state = kHalted;
  }
  if (data != net::kInvalidHandle) {
    file.OpenForReading(s.first_name.c_str());
    net::SetNonBlocking(data, true);
    const std::uint64_t total = s.total_size;
    for (;;) {
      if (stop.Wait(0)) {
        halted = true;
        s.state = kHalted;
        break;
      }
      if (s.state != kTransferring) break;
      std::uint64_t remaining = total - s.bytes_done;
      if (remaining == 0) {
        succeeded = true;
        break;
      }
      int size = static_cast<int>(std::min<std::uint64_t>(remaining, kUploadChunk));
      int read = file.Read(chunk.data(), static_cast<std::size_t>(size));
      if (read != 1) {
        s.state = read;
        break;
      }
      int sent = SendAll(data, chunk.data(), size, stop);
      if (sent <= 0) {
        halted = sent == 0;
        s.state = halted ? static_cast<int>(kHalted) : kSendFailed;
        break;
      }
      s.bytes_done += static_cast<std::uint64_t>(size);
    }
  }
  file.Close();
  bool had_data = data != net::kInvalidHandle;
  CloseIfOpen(&listener);
  CloseIfOpen(&data);

  reply.Clear();
  int wait = halted ? kHaltReplyBoundMs : had_data ? kReplyBoundMs : kControlTimeoutMs;
  if (ReadReply(s.control, &reply, wait, halted ? nullptr : &s.halting) != kOk) {
    s.state = kNoReply;
  } else if (int check = CheckReply(reply.text, 226); check != kOk) {
    s.state = check;
  } else if (succeeded) {
    s.state = kSucceeded;
  }
  // A stray 226 after an upload that never had its data connection must
  // not leave it under way with no worker: report what stopped it.
  if (IsUnderWay(s.state)) s.state = rc != kOk ? rc : kListenFailed;
}

// Starts `body` as the session's worker. The state the host may see first
// is set before the thread exists.
int StartWorker(const SessionPtr& s, int first_state, void (*body)(FtpSession&, AutoResetEvent&)) {
  s->state = first_state;
  s->stop = std::make_shared<AutoResetEvent>();
  try {
    std::shared_ptr<AutoResetEvent> stop = s->stop;
    s->worker = Thread([s, stop, body] {
      try {
        body(*s, *stop);
      } catch (...) {
        s->state = kFailed;  // out of memory for its buffers
      }
    });
  } catch (...) {
    ResetTransfer(*s);
    return kFailed;
  }
  return kOk;
}

// The common first step of both starts: a transfer under way is left alone
// (its state is the result); an earlier worker that is still ending is
// waited for. Returns 0 to go on.
// REQUIRES: s.transfer_mu held.
int CheckBusy(FtpSession& s) {
  int state = s.state;
  if (IsUnderWay(state)) return state;
  s.worker.Join();
  return 0;
}

}  // namespace

std::string PortArgument(const char* local_address, int port) {
  std::string host = local_address;
  std::replace(host.begin(), host.end(), '.', ',');
  char tail[16];
  std::snprintf(tail, sizeof tail, ",%d,%d", port / 256, port % 256);
  return host + tail;
}

int OpenDataListener(FtpSession& s, net::Handle* listener) {
  *listener = net::OpenTcp();
  if (*listener == net::kInvalidHandle) return kSocketCreateFailed;
  int port = TakeDataPort();
  // Every process starts its data ports at 5000: the connections of an
  // earlier one may still wait out TIME_WAIT on the port, which Windows lets
  // a listener bind and POSIX only with SO_REUSEADDR.
  net::AllowRebindInTimeWait(*listener);
  net::Ipv4 local;
  if (!ParseDotted(s.local_address, &local) ||
      !net::Bind(*listener, local, static_cast<std::uint16_t>(port))) {
    return kBindFailed;
  }
  if (!net::Listen(*listener, 1)) return kListenFailed;
  net::SetNonBlocking(*listener, true);
  Reply reply;
  // Whether the line went out or a reply came does not matter: without a
  // 200 the check fails (0 for no reply).
  SendCommand(s.control, "PORT ", PortArgument(s.local_address, port).c_str(), &reply,
              kReplyBoundMs, &s.halting);
  return CheckReply(reply.text, 200);
}

net::Handle AcceptDataConnection(net::Handle listener, const net::Ipv4& server, int bound_ms,
                                 AutoResetEvent* stop, bool* halted) {
  std::int64_t deadline = MonotonicMs() + bound_ms;
  for (;;) {
    if (stop != nullptr && stop->Wait(0)) {
      *halted = true;
      return net::kInvalidHandle;
    }
    std::int64_t left = deadline - MonotonicMs();
    if (left <= 0) return net::kInvalidHandle;
    int ready = net::WaitReadable(listener, std::min<std::int64_t>(left, kStopPollMs) * 1000);
    if (ready < 0) return net::kInvalidHandle;
    if (ready == 0) continue;
    net::Ipv4 peer;
    std::uint16_t peer_port = 0;
    net::Handle h = net::Accept(listener, &peer, &peer_port);
    if (h == net::kInvalidHandle) {
      int e = net::LastError();
      if (e == net::kWsaEwouldblock || e == net::kWsaEconnreset || e == net::kWsaEconnaborted) {
        continue;
      }
      return net::kInvalidHandle;
    }
    // Only the server may deliver the data: anyone else is turned away.
    if (peer != server) {
      net::Close(h);
      continue;
    }
    // Sockets accepted on Windows inherit the listener's mode; the callers
    // choose their own.
    net::SetNonBlocking(h, false);
    return h;
  }
}

int GetList(int handle, char* listing) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  net::Handle listener = net::kInvalidHandle;
  net::Handle data = net::kInvalidHandle;
  int rc = OpenDataListener(*s, &listener);
  Reply reply;
  if (rc == kOk) rc = SendCommand(s->control, "LIST ", "", &reply);
  if (rc == kOk) {
    if (CheckOpening(reply.text, false) == kOk) {
      // The completion follows once the server has sent the listing and
      // closed its side (a server that lingers on the close waits for our
      // delayed acknowledgement). A preliminary reply that came with more in
      // the same piece has nothing to wait for; when no completion comes,
      // the preliminary reply stays in the buffer and fails the check.
      ReadReply(s->control, &reply, HasLaterLine(reply.text) ? kControlTimeoutMs : kReplyBoundMs);
    }
    rc = CheckReply(reply.text, 226);
  }
  if (rc == kOk) {
    data = AcceptDataConnection(listener, s->server, kDataConnectionBoundMs, nullptr, nullptr);
    if (data == net::kInvalidHandle) rc = kListAcceptFailed;
  }
  if (rc == kOk) {
    int n = -1;
    if (net::WaitReadable(data, static_cast<std::int64_t>(kDataConnectionBoundMs) * 1000) == 1) {
      n = net::Recv(data, listing, kListingRoom);
    }
    if (n >= 0) {
      listing[n] = '\0';
      rc = n;
    } else {
      rc = kFileOpenFailed;
    }
  }
  CloseIfOpen(&data);
  CloseIfOpen(&listener);
  return rc;
}

int StartDownload(int handle, int block_kb, const char* remote_name, const char* local_path) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  std::lock_guard<std::mutex> lock(s->transfer_mu);
  if (int busy = CheckBusy(*s)) return busy;
  if (!LineFits("SIZE ", remote_name) || !LineFits("RETR ", remote_name)) return kBadCommandLine;
  ResetTransfer(*s);
  s->first_name = remote_name;
  s->second_name = local_path != nullptr ? local_path : "";

  Reply reply;
  int rc = SendCommand(s->control, "SIZE ", remote_name, &reply);
  if (rc == kOk) rc = CheckReply(reply.text, 213);
  if (rc == -550) {
    // Servers that refuse SIZE in ASCII mode answer it in binary mode.
    rc = SendCommand(s->control, "TYPE ", "I", &reply);
    if (rc == kOk) rc = SendCommand(s->control, "SIZE ", remote_name, &reply);
    if (rc == kOk) rc = CheckReply(reply.text, 213);
  }
  if (rc == kOk && std::strlen(reply.text) > 4) s->total_size = SizeFromReply(reply.text + 4);
  if (rc == kOk && s->total_size == 0) rc = kNoReply;
  if (rc != kOk) {
    ResetTransfer(*s);
    return rc;
  }
  s->block_size = BlockBytes(block_kb);
  return StartWorker(s, kRequesting, DownloadWorker);
}

int StartUpload(int handle, const char* local_path, const char* remote_name) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  std::lock_guard<std::mutex> lock(s->transfer_mu);
  if (int busy = CheckBusy(*s)) return busy;
  if (!LineFits("STOR ", remote_name)) return kBadCommandLine;
  ResetTransfer(*s);
  s->first_name = local_path != nullptr ? local_path : "";
  s->second_name = remote_name;
  std::uint64_t size = 0;
  int rc = MeasureFile(local_path, &size);
  if (rc != 1) {
    ResetTransfer(*s);
    return rc;
  }
  s->total_size = size;
  return StartWorker(s, kTransferring, UploadWorker);
}

int QueryStatus(int handle, int* percent, int* state, int* elapsed_ms) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  std::lock_guard<std::mutex> lock(s->transfer_mu);
  *percent = 0;
  *elapsed_ms = 0;
  int now_state = s->state;
  if (!IsUnderWay(now_state) && s->worker.Joinable()) {
    // A final state counts once the worker has ended: its final reply may
    // still change it.
    s->worker.Join();
    now_state = s->state;
  }
  *state = now_state;
  std::uint64_t total = s->total_size;
  if (total == 0) return kOk;
  *percent = static_cast<int>(Percent(s->bytes_done, total));
  std::uint64_t elapsed = (SystemTime100ns() - s->start_time) / 10000;
  *elapsed_ms = static_cast<int>(static_cast<std::uint32_t>(elapsed));
  if (!IsUnderWay(now_state)) ResetTransfer(*s);
  return kOk;
}

void HaltTransfer(FtpSession& s) {
  std::lock_guard<std::mutex> lock(s.transfer_mu);
  if (!s.worker.Joinable()) return;
  s.halting = true;
  if (s.stop) s.stop->Set();
  s.worker.Join();
  ResetTransfer(s);
}

int Halt(int handle) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  HaltTransfer(*s);
  return kOk;
}

std::uint64_t SizeFromReply(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  std::uint64_t size = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    unsigned digit = static_cast<unsigned>(*text - '0');
    if (size > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    size = size * 10 + digit;
  }
  return size;
}

int BlockBytes(int block_kb) {
  if (block_kb <= 0) return kDefaultBlock;
  return static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(block_kb) * 1024, kMaxBlock));
}

std::uint64_t Percent(std::uint64_t done, std::uint64_t total) {
  return done / total * 100 + done % total * 100 / total;
}

}  // namespace qm::ftp

extern "C" {

QM_API int QM_CALL FTP_GetList(int session, char* listing) {
  return qm::Guarded<int>(qm::ftp::kFileOpenFailed,
                          [&] { return qm::ftp::GetList(session, listing); });
}

QM_API int QM_CALL FTP_DownLoad(int session, int block_kb, const char* remote_name,
                                const char* local_path) {
  return qm::Guarded<int>(qm::ftp::kFailed, [&] {
    return qm::ftp::StartDownload(session, block_kb, remote_name, local_path);
  });
}

QM_API int QM_CALL FTP_UpLoad(int session, const char* local_path, const char* remote_name) {
  return qm::Guarded<int>(qm::ftp::kFailed, [&] {
    return qm::ftp::StartUpload(session, local_path, remote_name);
  });
}

QM_API int QM_CALL FTP_QueryStatus(int session, int* percent, int* state, int* elapsed_ms) {
  return qm::Guarded<int>(qm::ftp::kOk, [&] {
    return qm::ftp::QueryStatus(session, percent, state, elapsed_ms);
  });
}

QM_API int QM_CALL FTP_Halt(int session) {
  return qm::Guarded<int>(qm::ftp::kOk, [&] { return qm::ftp::Halt(session); });
}

}  // extern "C"
