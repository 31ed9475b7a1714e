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
#include "platform/file.h"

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

int ReplyCode(const char* text) {
  int code = CheckReply(text, -1);  // never matches: minus the code, or 0
  return -code;
}

// A reply that ends a transfer's start: minus its code, or 0 for a reply
// without one.
int AsFailure(const char* text) {
  int code = ReplyCode(text);
  return code > 0 ? -code : 0;
}

// 150, or 125 (the data connection is already open): the transfer begins.
bool IsOpening(const char* text) {
  int code = ReplyCode(text);
  return code == 150 || code == 125;
}

bool IsPreliminary(const char* text) {
  int code = ReplyCode(text);
  return code >= 100 && code <= 199;
}

// How a listing or a download went on its two connections.
struct Flow {
  Reply opening;              // the answer to LIST or RETR
  bool opened = false;        // it came (150, 125 or 226)
  Reply final;                // the completion, when final_read
  bool final_read = false;
  bool refused = false;       // a reply other than those refused or broke off the transfer
  int refusal = 0;            // minus its code (0 when it had none)
  bool no_reply = false;      // the answer did not come within its bound
  bool control_lost = false;  // the server closed the control connection
  bool connected = false;
  bool no_connection = false; // the server did not connect within its bound
  bool data_ended = false;    // the server closed the data connection
  bool data_failed = false;   // the data connection broke (reset)
  bool halted = false;
  int stopped = 0;            // the sink's code that ended the transfer
};

// Receives a listing or a file after its command went out: watches the
// control connection for the answer and the completion, accepts the
// server's data connection whenever it comes, and gives each piece of data
// to sink(data, length), which returns 0 to go on or a code to stop. The
// server may stall with both connections open for as long as it likes;
// every other wait is bounded. With stall_bound_ms, data that stops
// coming for that long fails the transfer as a broken data connection.
template <typename Sink>
void Receive(FtpSession& s, net::Handle listener, const std::atomic<bool>* halting,
             int stall_bound_ms, std::vector<char>& buffer, Sink& sink, Flow* f) {
  Control& link = s.link;
  net::Handle data = net::kInvalidHandle;
  std::int64_t now = MonotonicMs();
  std::int64_t reply_deadline = now + kReplyStartBoundMs;
  std::int64_t connect_deadline = now + kDataConnectionBoundMs;
  std::int64_t data_deadline = 0;  // once complete: the data's last word
  std::int64_t stall_deadline = 0;
  bool complete = false;
  for (;;) {
    if (halting != nullptr && *halting) {
      f->halted = true;
      break;
    }
    bool data_over = f->data_ended || f->data_failed;
    if (f->final_read && data_over) break;
    now = MonotonicMs();
    if (!complete && sink.Complete()) {
      // Every announced byte is in: the end of the data and the completion
      // reply are due now.
      complete = true;
      reply_deadline = now + kReplyStartBoundMs;
    }
    if (stall_bound_ms > 0 && f->connected && !data_over && stall_deadline != 0 &&
        now >= stall_deadline) {
      f->data_failed = true;
      break;
    }
    bool awaiting_reply = !f->opened || (!f->final_read && (data_over || complete));
    if (awaiting_reply && now >= reply_deadline) {
      f->no_reply = true;
      break;
    }
    if (!f->connected && !data_over && now >= connect_deadline) {
      f->no_connection = true;
      break;
    }
    if (f->final_read && now >= data_deadline) {
      // Complete, says the server, but its data does not end.
      if (!f->connected) f->no_connection = true;
      break;
    }

    net::WaitItem items[3];
    int count = 0, ci = -1, li = -1, di = -1;
    bool control_ready = !f->final_read && link.Pending();
    if (!f->final_read && !control_ready) {
      ci = count;
      items[count++].h = link.handle;
    }
    if (!f->connected && !data_over) {
      li = count;
      items[count++].h = listener;
    }
    if (data != net::kInvalidHandle) {
      di = count;
      items[count++].h = data;
    }
    if (count > 0) {
      // With a reply already waiting, only a look at the data.
      std::int64_t wait_us = control_ready ? 0 : halting != nullptr ? kStopPollUs : 100 * 1000;
      if (net::WaitAny(items, count, wait_us) < 0) {
        f->data_failed = true;
        break;
      }
      control_ready = control_ready || (ci >= 0 && items[ci].ready);
    }
    bool data_ready = di >= 0 && items[di].ready;
    if (li >= 0 && items[li].ready) {
      int rc = TryAccept(listener, s.server, &data);
      if (rc < 0) {
        f->no_connection = true;
        break;
      }
      if (rc == 1) {
        f->connected = true;
        stall_deadline = now + stall_bound_ms;
        if (int stop = sink.Connected()) {
          f->stopped = stop;
          break;
        }
        data_ready = true;  // its first data may be in already
      }
    }
    if (data_ready) {
      int n = net::Recv(data, buffer.data(), static_cast<int>(buffer.size()));
      if (n > 0) {
        if (int stop = sink.Take(buffer.data(), static_cast<std::size_t>(n))) {
          f->stopped = stop;
          break;
        }
        if (f->final_read) data_deadline = now + kReplyEndBoundMs;
        stall_deadline = now + stall_bound_ms;
      } else if (n == 0 || !WouldBlock()) {
        (n == 0 ? f->data_ended : f->data_failed) = true;
        CloseIfOpen(&data);
        reply_deadline = now + kReplyStartBoundMs;
      }
    }
    // The control connection last: data that came before a reply that ends
    // the transfer is taken first.
    if (control_ready) {
      Reply r;
      int rc = link.Poll(&r);
      if (rc == kNoReply) {
        f->control_lost = true;
        break;
      }
      if (rc == 1) {
        if (!f->opened) f->opening = r;
        if (!f->opened && IsOpening(r.text)) {
          f->opened = true;
          connect_deadline = now + kDataConnectionBoundMs;
          reply_deadline = now + kReplyStartBoundMs;
        } else if (f->opened && IsPreliminary(r.text)) {
          // a further preliminary word: nothing to do
        } else if (CheckReply(r.text, 226) == kOk) {
          f->opened = true;
          f->final = r;
          f->final_read = true;
          connect_deadline = now + kDataConnectionBoundMs;
          data_deadline = now + kReplyEndBoundMs;
        } else {
          f->final = r;
          f->refused = true;
          f->refusal = CheckReply(r.text, 226);
          break;
        }
      }
    }
  }
  CloseIfOpen(&data);
}

// The listing's data: its first kListingRoom bytes; the rest is read and
// dropped, so that the server can finish.
struct ListingSink {
  char text[kListingRoom];
  std::size_t length = 0;
  int Connected() { return 0; }
  bool Complete() const { return false; }  // only the server's close tells
  int Take(const char* data, std::size_t n) {
    std::size_t room = kListingRoom - length;
    std::size_t take = std::min(n, room);
    std::memcpy(text + length, data, take);
    length += take;
    return 0;
  }
};

// A download's data, written to the local file as it comes; never more
// than the announced size.
struct FileSink {
  FtpSession& s;
  LocalFile& file;
  std::uint64_t total;
  std::uint64_t done = 0;
  bool opened = false;

  int Connected() {
    file.OpenForWriting(s.second_name.c_str());  // a failure shows at the first write
    opened = true;
    s.state = kTransferring;
    return 0;
  }
  bool Complete() const { return done == total; }
  int Take(const char* data, std::size_t n) {
    std::uint64_t take = std::min<std::uint64_t>(n, total - done);
    if (take > 0 && file.Write(data, static_cast<std::size_t>(take)) != 1) return kFileWriteFailed;
    done += take;
    s.bytes_done = done;
    // Every announced byte is here: Succeeded, unless more follow or the
    // server's word says otherwise.
    if (take > 0 && done == total) s.state = kSucceeded;
    return take < n ? static_cast<int>(kFailed) : 0;
  }
};

// Reads the server's word on a transfer that this side broke off, so that
// it does not meet the next command; what it says changes nothing.
void SettleBrokenTransfer(FtpSession& s) {
  Reply reply;
  s.link.Read(&reply, kAbortReplyBoundMs);
}

// Sends the opening command of a receive. kOk when it went out (or an
// unasked 421 answered it, which *answered then holds).
int SendOpening(FtpSession& s, const char* word, const char* argument, Flow* f) {
  int rc = s.link.Send(word, argument, &f->opening);
  if (rc == Control::kAnswered) {
    f->opened = false;
    f->refused = true;
    f->refusal = CheckReply(f->opening.text, 226);
    return kOk;
  }
  return rc;
}

void DownloadWorker(FtpSession& s) {
  LocalFile file;
  Reply reply;
  // Any reply to TYPE will do.
  int rc = s.link.Command("TYPE ", "I", &reply, kReplyStartBoundMs, &s.halting);
  net::Handle listener = net::kInvalidHandle;
  if (rc == kOk) rc = OpenDataListener(s, &listener);
  Flow f;
  FileSink sink{s, file, s.total_size};
  if (rc == kOk) rc = SendOpening(s, "RETR ", s.first_name.c_str(), &f);
  if (rc != kOk) {
    CloseIfOpen(&listener);
    s.state = s.halting ? static_cast<int>(kHalted) : rc;
    return;
  }
  if (!f.refused) {
    std::vector<char> buffer(static_cast<std::size_t>(std::max(s.block_size, kIoPiece)));
    // A server that stalls with both connections open is waited for
    // until the host halts the transfer.
    Receive(s, listener, &s.halting, 0, buffer, sink, &f);
  }
  CloseIfOpen(&listener);
  bool complete = sink.done == sink.total && !f.data_failed;

  int state;
  bool broke_off = false;  // by this side: the server's word is still to come
  if (f.halted) {
    // Whatever the server says about the broken transfer, the host stopped it.
    state = kHalted;
    broke_off = true;
  } else if (f.stopped != 0) {
    state = f.stopped;  // the local file failed, or more data than announced
    broke_off = true;
  } else if (f.refused) {
    state = f.refusal;
  } else if (f.no_reply && !f.opened) {
    state = kNoReply;
  } else if (f.control_lost) {
    state = complete && f.data_ended ? static_cast<int>(kSucceeded) : kNoReply;
  } else if (f.no_connection) {
    state = kListenFailed;
    broke_off = true;
  } else if (complete) {
    // All of it, and no completion reply in time: it stays a success.
    state = kSucceeded;
  } else {
    // The data connection ended before the announced size.
    state = kFailed;
  }
  // Final from here on: a query waits for the worker's end to report it.
  s.state = state;
  if (broke_off && !f.final_read && !f.control_lost) SettleBrokenTransfer(s);
  file.Close();
  // A file that did not come whole is not left to pass for the real one; a
  // halted one keeps what came.
  if (sink.opened && state != kSucceeded && state != kHalted) file::Remove(s.second_name.c_str());
}

// Waits until the upload may send: the server has answered STOR with 150
// or 125 and its data connection is accepted. kOk, or the state that ends
// the upload (*broke_off: this side gave up, the server's word is due).
int AwaitUploadConnection(FtpSession& s, net::Handle listener, net::Handle* data,
                          bool* broke_off) {
  Control& link = s.link;
  bool opened = false;
  std::int64_t now = MonotonicMs();
  std::int64_t reply_deadline = now + kReplyStartBoundMs;
  std::int64_t connect_deadline = now + kDataConnectionBoundMs;
  for (;;) {
    if (s.halting) {
      *broke_off = true;
      return kHalted;
    }
    if (opened && *data != net::kInvalidHandle) return kOk;
    now = MonotonicMs();
    if (!opened && now >= reply_deadline) return kNoReply;
    if (*data == net::kInvalidHandle && now >= connect_deadline) {
      *broke_off = true;
      return kListenFailed;
    }
    net::WaitItem items[2];
    int count = 0, li = -1;
    bool control_ready = link.Pending();
    if (!control_ready) items[count++].h = link.handle;
    if (*data == net::kInvalidHandle) {
      li = count;
      items[count++].h = listener;
    }
    if (!control_ready) {
      if (net::WaitAny(items, count, kStopPollUs) < 0) return kListenFailed;
      control_ready = items[0].ready;
    }
    if (control_ready) {
      Reply r;
      int rc = link.Poll(&r);
      if (rc == kNoReply) return kNoReply;
      if (rc == 1) {
        if (!opened && IsOpening(r.text)) {
          opened = true;
          connect_deadline = now + kDataConnectionBoundMs;
        } else if (!(opened && IsPreliminary(r.text))) {
          return AsFailure(r.text);
        }
      }
    }
    if (li >= 0 && items[li].ready && TryAccept(listener, s.server, data) < 0) {
      *broke_off = true;
      return kListenFailed;
    }
  }
}

// Sends the file on the data connection while watching the control
// connection. kSucceeded when every byte went out, or the state that ends
// the upload; *data_failed when the data connection broke.
int SendFile(FtpSession& s, net::Handle data, LocalFile& file, bool* data_failed,
             bool* broke_off) {
  Control& link = s.link;
  const std::uint64_t total = s.total_size;
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(total, kIoPiece)));
  std::size_t begin = 0, end = 0;
  std::uint64_t read = 0, sent = 0;
  for (;;) {
    if (s.halting) {
      *broke_off = true;
      return kHalted;
    }
    if (sent == total) return kSucceeded;
    if (begin == end) {
      std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(total - read, piece.size()));
      int rc = file.Read(piece.data(), size);
      if (rc != 1) {
        *broke_off = true;
        return rc;
      }
      begin = 0;
      end = size;
      read += size;
    }
    int n = net::Send(data, piece.data() + begin, static_cast<int>(end - begin));
    if (n > 0) {
      begin += static_cast<std::size_t>(n);
      sent += static_cast<std::uint64_t>(n);
      s.bytes_done = Progress(sent, total, kUploadChunk);
    } else if (!WouldBlock()) {
      *data_failed = true;
      return kSendFailed;
    }
    // A reply while the data goes out breaks the transfer off. While the
    // server takes no more, wait for either, looking at the halt now and
    // then.
    bool control_ready = link.Pending() || net::WaitReadable(link.handle, 0) == 1;
    if (!control_ready && n <= 0) {
      net::WaitItem items[2];
      items[0].h = link.handle;
      items[1].h = data;
      items[1].write = true;
      if (net::WaitAny(items, 2, kStopPollUs) < 0) {
        *data_failed = true;
        return kSendFailed;
      }
      control_ready = items[0].ready;
    }
    if (control_ready) {
      Reply r;
      int rc = link.Poll(&r);
      if (rc == kNoReply) return kNoReply;
      if (rc == 1 && !IsPreliminary(r.text)) {
        return AsFailure(r.text);
      }
    }
  }
}

void UploadWorker(FtpSession& s) {
  Reply reply;
  // Binary, as for a download: a server's default type is ASCII, in which
  // it would rewrite the line ends of the file.
  int rc = s.link.Command("TYPE ", "I", &reply, kReplyStartBoundMs, &s.halting);
  net::Handle listener = net::kInvalidHandle;
  net::Handle data = net::kInvalidHandle;
  if (rc == kOk) rc = OpenDataListener(s, &listener);
  if (rc == kOk) {
    rc = s.link.Send("STOR ", s.second_name.c_str(), &reply);
    if (rc == Control::kAnswered) rc = CheckReply(reply.text, 150);
  }
  if (rc != kOk) {
    // Refused before any data: that is the upload's answer.
    CloseIfOpen(&listener);
    s.state = s.halting ? static_cast<int>(kHalted) : rc;
    return;
  }
  bool broke_off = false;
  bool data_failed = false;
  int state = AwaitUploadConnection(s, listener, &data, &broke_off);
  CloseIfOpen(&listener);
  if (state == kOk) {
    LocalFile file;
    file.OpenForReading(s.first_name.c_str());  // a failure shows at the first read
    net::SetNonBlocking(data, true);
    state = SendFile(s, data, file, &data_failed, &broke_off);
    file.Close();
    if (state == kSucceeded) s.state = kSucceeded;
  }
  // The end of the data is the end of the file for the server.
  CloseIfOpen(&data);
  if (state == kSucceeded || data_failed) {
    reply.Clear();
    int read = s.link.Read(&reply, kReplyStartBoundMs, &s.halting);
    if (s.halting) {
      state = kHalted;
    } else if (read != kOk) {
      if (state == kSucceeded) state = kNoReply;
    } else if (int check = CheckReply(reply.text, 226); check != kOk) {
      state = check;
    }
  } else if (broke_off) {
    s.state = state;
    SettleBrokenTransfer(s);
  }
  s.state = state;
}

// Starts `body` as the session's worker. The state the host may see first
// is set before the thread exists.
// REQUIRES: s->transfer_mu held.
int StartWorker(const SessionPtr& s, int first_state, void (*body)(FtpSession&)) {
  s->state = first_state;
  s->stop = std::make_shared<AutoResetEvent>();
  s->worker_ended = false;
  ++s->generation;
  try {
    s->worker = Thread([s, body] {
      try {
        body(*s);
      } catch (...) {
        s->state = kFailed;  // out of memory for its buffers
      }
      {
        std::lock_guard<std::mutex> lock(s->transfer_mu);
        s->worker_ended = true;
      }
      s->worker_ended_cv.notify_all();
    });
  } catch (...) {
    s->worker_ended = true;  // no thread: the caller resets the record
    return kFailed;
  }
  return kOk;
}

// The common first step of both starts: a transfer under way is left alone
// (its state is the result). Returns 0 to go on; the caller's
// ResetTransfer then waits for an earlier worker that is still ending.
// REQUIRES: s.transfer_mu held.
int CheckBusy(const FtpSession& s) {
  int state = s.state;
  return IsUnderWay(state) ? state : 0;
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
  s.link.Command("PORT ", PortArgument(s.local_address, port).c_str(), &reply,
                 kReplyStartBoundMs, &s.halting);
  return CheckReply(reply.text, 200);
}

int TryAccept(net::Handle listener, const net::Ipv4& server, net::Handle* data) {
  for (;;) {
    net::Ipv4 peer;
    std::uint16_t peer_port = 0;
    net::Handle h = net::Accept(listener, &peer, &peer_port);
    if (h == net::kInvalidHandle) {
      int e = net::LastError();
      if (e == net::kWsaEwouldblock || e == net::kWsaEconnreset || e == net::kWsaEconnaborted) {
        return 0;
      }
      return -1;
    }
    // Only the server may deliver the data: anyone else is turned away.
    if (peer != server) {
      net::Close(h);
      continue;
    }
    net::SetNonBlocking(h, true);
    *data = h;
    return 1;
  }
}

int GetList(int handle, char* listing) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  net::Handle listener = net::kInvalidHandle;
  int rc = OpenDataListener(*s, &listener);
  Flow f;
  ListingSink sink;
  if (rc == kOk) rc = SendOpening(*s, "LIST ", "", &f);
  if (rc == kOk && !f.refused) {
    std::vector<char> buffer(64 * 1024);
    // Nobody can halt a listing: a stalled one fails.
    Receive(*s, listener, nullptr, kDataConnectionBoundMs, buffer, sink, &f);
  }
  CloseIfOpen(&listener);
  if (rc != kOk) return rc;
  if (f.refused) return f.refusal;
  if (!f.opened) return kNoReply;
  if (f.no_connection) return kListAcceptFailed;
  // A preliminary reply without its completion fails as that reply.
  if (!f.final_read) return CheckReply(f.opening.text, 226);
  if (f.data_failed) return kFileOpenFailed;
  std::memcpy(listing, sink.text, sink.length);
  listing[sink.length] = '\0';
  return static_cast<int>(sink.length);
}

int StartDownload(int handle, int block_kb, const char* remote_name, const char* local_path) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  std::unique_lock<std::mutex> lock(s->transfer_mu);
  if (int busy = CheckBusy(*s)) return busy;
  ResetTransfer(*s, &lock);
  if (!LineFits("SIZE ", remote_name) || !LineFits("RETR ", remote_name)) return kBadCommandLine;
  s->first_name = remote_name;
  s->second_name = local_path != nullptr ? local_path : "";

  Reply reply;
  Control& link = s->link;
  int rc = link.Command("SIZE ", remote_name, &reply);
  if (rc == kOk) rc = CheckReply(reply.text, 213);
  if (rc == -550) {
    // Servers that refuse SIZE in ASCII mode answer it in binary mode.
    rc = link.Command("TYPE ", "I", &reply);
    if (rc == kOk) rc = link.Command("SIZE ", remote_name, &reply);
    if (rc == kOk) rc = CheckReply(reply.text, 213);
  }
  if (rc == kOk && std::strlen(reply.text) > 4) s->total_size = SizeFromReply(reply.text + 4);
  if (rc == kOk && s->total_size == 0) rc = kNoReply;
  if (rc != kOk) {
    ResetTransfer(*s, &lock);
    return rc;
  }
  s->block_size = BlockBytes(block_kb);
  int started = StartWorker(s, kRequesting, DownloadWorker);
  if (started != kOk) ResetTransfer(*s, &lock);
  return started;
}

int StartUpload(int handle, const char* local_path, const char* remote_name) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  std::unique_lock<std::mutex> lock(s->transfer_mu);
  if (int busy = CheckBusy(*s)) return busy;
  ResetTransfer(*s, &lock);
  if (!LineFits("STOR ", remote_name)) return kBadCommandLine;
  s->first_name = local_path != nullptr ? local_path : "";
  s->second_name = remote_name;
  std::uint64_t size = 0;
  int rc = MeasureFile(local_path, &size);
  if (rc != 1) {
    ResetTransfer(*s, &lock);
    return rc;
  }
  s->total_size = size;
  int started = StartWorker(s, kTransferring, UploadWorker);
  if (started != kOk) ResetTransfer(*s, &lock);
  return started;
}

int QueryStatus(int handle, int* percent, int* state, int* elapsed_ms) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  std::unique_lock<std::mutex> lock(s->transfer_mu);
  *percent = 0;
  *elapsed_ms = 0;
  int now_state = s->state;
  // While a halt waits for its worker, the query says so; the halt resets
  // the record once the worker has ended.
  bool halt_in_progress = now_state == kHalted && s->halting && s->worker.Joinable();
  if (!IsUnderWay(now_state) && !halt_in_progress && s->worker.Joinable()) {
    // A final state counts once the worker has ended: its last word (the
    // server's completion, the check for data beyond the announced size)
    // may still change it.
    AwaitWorker(*s, &lock);
    now_state = s->state;
  }
  *state = now_state;
  std::uint64_t total = s->total_size;
  if (total == 0) return kOk;
  *percent = static_cast<int>(Percent(std::min<std::uint64_t>(s->bytes_done, total), total));
  std::uint64_t elapsed = (SystemTime100ns() - s->start_time) / 10000;
  *elapsed_ms = static_cast<int>(static_cast<std::uint32_t>(elapsed));
  if (!IsUnderWay(now_state) && !halt_in_progress) ResetTransfer(*s, &lock);
  return kOk;
}

void HaltTransfer(FtpSession& s) {
  std::unique_lock<std::mutex> lock(s.transfer_mu);
  if (!s.worker.Joinable()) return;
  std::uint64_t generation = s.generation;
  s.halting = true;
  if (s.stop) s.stop->Set();
  // The record is free while the worker ends: a query meanwhile reports
  // Halted.
  s.worker_ended_cv.wait(lock, [&s] { return s.worker_ended; });
  if (s.generation == generation && s.worker.Joinable()) ResetTransfer(s, &lock);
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

std::uint64_t Progress(std::uint64_t done, std::uint64_t total, int block) {
  if (done >= total) return total;
  return block > 0 ? done - done % static_cast<std::uint64_t>(block) : done;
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
