#include "ftp/transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/export.h"
#include "frame/resolve.h"
#include "ftp/data_connection.h"
#include "ftp/local_file.h"
#include "ftp/names.h"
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

// A buffer for bytes on their way: not cleared, as every byte is written
// before it is read.
class IoBuffer {
 public:
  explicit IoBuffer(std::size_t size) : data_(new char[size]), size_(size) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// How a listing or a download went on its two connections. Each field is
// set by the one handler of the event it records.
struct Flow {
  Reply opening;        // the answer to LIST or RETR
  bool opened = false;  // it came (150, 125 or 226)
  Reply final;          // the completion, when final_read
  bool final_read = false;
  // A reply other than an opening, a preliminary word or the completion:
  // it refused the command or broke the transfer off.
  bool refused = false;
  int refusal = 0;            // minus its code (0 when it had none)
  bool no_reply = false;      // the answer did not come within its bound
  bool control_lost = false;  // the server closed the control connection
  bool connected = false;
  bool no_connection = false;  // the server did not connect within its bound
  bool data_ended = false;     // the server closed the data connection
  bool data_failed = false;    // the data connection broke (reset)
  bool halted = false;
  int stopped = 0;  // the sink's code that ended the transfer
};

// The phases of a receive, in the order they normally come.
enum class ReceivePhase {
  kAwaitingAnswer,      // the command is out; its 150, 125 or 226 is due
  kTransferring,        // the data flows; the completion may come any time
  kAwaitingCompletion,  // the data has ended (or every byte is in): the 226 is due
  kDraining,            // the 226 came first: the data's end is due
  kDone,                // both the completion and the data's end are in
};

constexpr const char* kReceivePhaseNames[] = {
    "AWAITING_ANSWER", "TRANSFERRING", "AWAITING_COMPLETION", "DRAINING", "DONE",
};
static_assert(sizeof kReceivePhaseNames / sizeof kReceivePhaseNames[0] ==
                  static_cast<std::size_t>(ReceivePhase::kDone) + 1,
              "a name for every phase");

// The phase's name, for a debugger and for failure messages.
[[maybe_unused]] const char* ReceivePhaseName(ReceivePhase p) {
  return kReceivePhaseNames[static_cast<int>(p)];
}

// Receives a listing or a file after its command went out: watches the
// control connection for the answer and the completion, accepts the
// server's data connection whenever it comes, and gives each piece of data
// to sink(data, length), which returns 0 to go on or a code to stop. The
// server may stall with both connections open for as long as it likes;
// every other wait is bounded. With stall_bound_ms, data that stops
// coming for that long fails the transfer as a broken data connection.
//
// A passive channel comes connected; its data is taken (and the sink told
// of the connection) once the server has answered the command, so that a
// refused command leaves the local file alone.
//
// One handler per event source (the reply, the data, the listener, the
// deadlines); each returns kEnd when the receive is over, with the reason
// recorded in the Flow. SetPhase is the only change of phase.
template <typename Sink>
class Receiver {
 public:
  Receiver(FtpSession& s, DataChannel& ch, const std::atomic<bool>* halting, int stall_bound_ms,
           IoBuffer& buffer, Sink& sink, Flow* f)
      : s_(s),
        link_(s.link),
        ch_(ch),
        halting_(halting),
        stall_bound_ms_(stall_bound_ms),
        buffer_(buffer),
        sink_(sink),
        f_(f) {}

  void Run() {
    const bool passive = ch_.data != net::kInvalidHandle;
    started_ = !passive;
    std::int64_t now = MonotonicMs();
    reply_deadline_ = now + kReplyStartBoundMs;
    connect_deadline_ = now + kDataConnectionBoundMs;
    f_->connected = passive;
    for (;;) {
      if (halting_ != nullptr && *halting_) {
        f_->halted = true;
        break;
      }
      if (phase_ == ReceivePhase::kDone) break;
      now = MonotonicMs();
      if (!complete_ && sink_.Complete()) {
        // Every announced byte is in: the end of the data and the
        // completion reply are due now.
        complete_ = true;
        reply_deadline_ = now + kReplyStartBoundMs;
        if (phase_ == ReceivePhase::kTransferring) SetPhase(ReceivePhase::kAwaitingCompletion);
      }
      if (OnDeadlines(now) == kEnd) break;
      if (WaitAndHandle(now) == kEnd) break;
    }
    ch_.CloseData();
  }

 private:
  enum Step { kGoOn, kEnd };

  void SetPhase(ReceivePhase next) { phase_ = next; }

  bool DataOver() const { return f_->data_ended || f_->data_failed; }
  bool WatchingControl() const { return phase_ != ReceivePhase::kDraining; }

  Step Stop(int code) {
    f_->stopped = code;
    return kEnd;
  }

  // Tells the sink of the connection once the server has answered.
  Step Start(std::int64_t now) {
    if (started_) return kGoOn;
    started_ = true;
    stall_deadline_ = now + stall_bound_ms_;
    if (int stop = sink_.Connected()) return Stop(stop);
    return kGoOn;
  }

  Step OnDeadlines(std::int64_t now) {
    if (stall_bound_ms_ > 0 && f_->connected && !DataOver() && stall_deadline_ != 0 &&
        now >= stall_deadline_) {
      f_->data_failed = true;
      return kEnd;
    }
    bool awaiting_reply =
        phase_ == ReceivePhase::kAwaitingAnswer || phase_ == ReceivePhase::kAwaitingCompletion;
    if (awaiting_reply && now >= reply_deadline_) {
      f_->no_reply = true;
      return kEnd;
    }
    if (!f_->connected && !DataOver() && now >= connect_deadline_) {
      f_->no_connection = true;
      return kEnd;
    }
    if (phase_ == ReceivePhase::kDraining && now >= data_deadline_) {
      // Complete, says the server, but its data does not end.
      if (!f_->connected) f_->no_connection = true;
      return kEnd;
    }
    return kGoOn;
  }

  // Waits for any of the sockets, then hands what is ready to its handler:
  // the listener, the data, and the control connection last, so that data
  // that came before a reply that ends the transfer is taken first.
  Step WaitAndHandle(std::int64_t now) {
    net::WaitItem items[3];
    int count = 0, ci = -1, li = -1, di = -1;
    bool control_ready = WatchingControl() && link_.Pending();
    // A last line without its end is taken after a short quiet.
    std::int64_t quiet_ms = WatchingControl() ? link_.QuietLeftMs() : -1;
    if (quiet_ms == 0) control_ready = true;
    if (WatchingControl() && !control_ready) {
      ci = count;
      items[count++].h = link_.handle;
    }
    if (!f_->connected && !DataOver()) {
      li = count;
      items[count++].h = ch_.listener;
    }
    if (ch_.data != net::kInvalidHandle && started_) {
      di = count;
      items[count++].h = ch_.data;
    }
    if (count > 0) {
      // With a reply already waiting, only a look at the data.
      std::int64_t wait_us = control_ready ? 0 : halting_ != nullptr ? kStopPollUs : 100 * 1000;
      if (quiet_ms > 0 && quiet_ms * 1000 < wait_us) wait_us = quiet_ms * 1000;
      if (net::WaitAny(items, count, wait_us) < 0) {
        f_->data_failed = true;
        return kEnd;
      }
      control_ready = control_ready || (ci >= 0 && items[ci].ready);
      if (!control_ready && quiet_ms > 0 && link_.QuietLeftMs() == 0) control_ready = true;
    }
    bool data_ready = di >= 0 && items[di].ready;
    if (li >= 0 && items[li].ready) {
      bool accepted = false;
      if (OnAccept(now, &accepted) == kEnd) return kEnd;
      if (accepted) data_ready = true;  // its first data may be in already
    }
    if (data_ready && OnData(now) == kEnd) return kEnd;
    if (control_ready && OnControl(now) == kEnd) return kEnd;
    return kGoOn;
  }

  // The server's data connection on the listener.
  Step OnAccept(std::int64_t now, bool* accepted) {
    int rc = TryAccept(ch_.listener, s_.server, &ch_.data);
    if (rc < 0) {
      f_->no_connection = true;
      return kEnd;
    }
    if (rc != 1) return kGoOn;
    *accepted = true;
    f_->connected = true;
    stall_deadline_ = now + stall_bound_ms_;
    if (int stop = sink_.Connected()) return Stop(stop);
    return kGoOn;
  }

  // Bytes, or the end, on the data connection.
  Step OnData(std::int64_t now) {
    int n = net::Recv(ch_.data, buffer_.data(), static_cast<int>(buffer_.size()));
    if (n > 0) {
      if (int stop = sink_.Take(buffer_.data(), static_cast<std::size_t>(n))) return Stop(stop);
      if (phase_ == ReceivePhase::kDraining) data_deadline_ = now + kReplyEndBoundMs;
      stall_deadline_ = now + stall_bound_ms_;
      return kGoOn;
    }
    if (n < 0 && WouldBlock()) return kGoOn;
    (n == 0 ? f_->data_ended : f_->data_failed) = true;
    CloseIfOpen(&ch_.data);
    reply_deadline_ = now + kReplyStartBoundMs;
    if (phase_ == ReceivePhase::kTransferring) SetPhase(ReceivePhase::kAwaitingCompletion);
    if (phase_ == ReceivePhase::kDraining) SetPhase(ReceivePhase::kDone);
    return kGoOn;
  }

  // A reply on the control connection, handled by the phase it comes in.
  Step OnControl(std::int64_t now) {
    Reply r;
    int rc = link_.Poll(&r);
    if (rc == kNoReply) {
      f_->control_lost = true;
      return kEnd;
    }
    if (rc != 1) return kGoOn;
    if (phase_ == ReceivePhase::kAwaitingAnswer) {
      f_->opening = r;
      if (IsOpening(r.text)) return OnOpening(now);
    } else if (IsPreliminary(r.text)) {
      return kGoOn;  // a further preliminary word: nothing to do
    }
    if (CheckReply(r.text, 226) == kOk) return OnCompletion(now, r);
    return OnRefusal(r);
  }

  // 150 or 125: the transfer begins.
  Step OnOpening(std::int64_t now) {
    f_->opened = true;
    connect_deadline_ = now + kDataConnectionBoundMs;
    reply_deadline_ = now + kReplyStartBoundMs;
    SetPhase(DataOver() || complete_ ? ReceivePhase::kAwaitingCompletion
                                     : ReceivePhase::kTransferring);
    return Start(now);
  }

  // 226, with or without an opening before it.
  Step OnCompletion(std::int64_t now, const Reply& r) {
    f_->opened = true;
    f_->final = r;
    f_->final_read = true;
    connect_deadline_ = now + kDataConnectionBoundMs;
    data_deadline_ = now + kReplyEndBoundMs;
    SetPhase(DataOver() ? ReceivePhase::kDone : ReceivePhase::kDraining);
    return Start(now);
  }

  // Any other reply: the command was refused or the transfer broken off.
  Step OnRefusal(const Reply& r) {
    f_->final = r;
    f_->refused = true;
    f_->refusal = CheckReply(r.text, 226);
    return kEnd;
  }

  FtpSession& s_;
  Control& link_;
  DataChannel& ch_;
  const std::atomic<bool>* halting_;
  const int stall_bound_ms_;
  IoBuffer& buffer_;
  Sink& sink_;
  Flow* f_;
  ReceivePhase phase_ = ReceivePhase::kAwaitingAnswer;
  bool started_ = false;   // the sink has been told of the connection
  bool complete_ = false;  // the sink has every announced byte
  std::int64_t reply_deadline_ = 0;
  std::int64_t connect_deadline_ = 0;
  std::int64_t data_deadline_ = 0;  // once the 226 is in: the data's last word
  std::int64_t stall_deadline_ = 0;
};

template <typename Sink>
void Receive(FtpSession& s, DataChannel& ch, const std::atomic<bool>* halting, int stall_bound_ms,
             IoBuffer& buffer, Sink& sink, Flow* f) {
  Receiver<Sink>(s, ch, halting, stall_bound_ms, buffer, sink, f).Run();
}

// The listing's data: its first kListingRoom bytes; the rest is read and
// dropped, so that the server can finish.
struct ListingSink {
  char text[kListingRoom + 1];  // room for a terminator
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
  std::uint64_t done = 0;  // from the offset of a resumed download
  bool opened = false;

  int Connected() {
    // A failure shows at the first write.
    if (done > 0) {
      file.OpenForAppending(s.second_name.c_str());
    } else {
      file.OpenForWriting(s.second_name.c_str());
    }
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
  const std::uint64_t offset = s.resume_from;
  if (offset > 0 && offset == s.total_size) {
    // A resumed download that has every byte already.
    s.bytes_done = offset;
    s.state = kSucceeded;
    return;
  }
  LocalFile file;
  Reply reply;
  const std::string remote = RemoteName(s, s.first_name.c_str());
  // Any reply to TYPE will do.
  int rc = s.link.Command("TYPE ", "I", &reply, kReplyStartBoundMs, &s.halting);
  DataChannel ch;
  if (rc == kOk) rc = OpenDataChannel(s, &ch);
  if (rc == kOk && offset > 0) {
    rc = s.link.Command("REST ", std::to_string(offset).c_str(), &reply, kReplyStartBoundMs,
                        &s.halting);
    if (rc == kOk) rc = CheckReply(reply.text, 350);
  }
  Flow f;
  FileSink sink{s, file, s.total_size};
  sink.done = offset;
  if (rc == kOk) rc = SendOpening(s, "RETR ", remote.c_str(), &f);
  if (rc != kOk) {
    ch.Close();
    s.state = s.halting ? static_cast<int>(kHalted) : rc;
    return;
  }
  if (!f.refused) {
    IoBuffer buffer(static_cast<std::size_t>(std::max(s.block_size, kIoPiece)));
    // A server that stalls with both connections open is waited for
    // until the host halts the transfer.
    Receive(s, ch, &s.halting, 0, buffer, sink, &f);
  }
  ch.Close();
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
  // A file short of the announced size (or beyond it) is not left to pass
  // for the real one; a complete one stays whatever the server's last word,
  // a halted one keeps what came, and a resumed one keeps what it has for
  // the next resume.
  bool short_or_over = sink.done < sink.total || f.stopped == kFailed;
  if (sink.opened && offset == 0 && !s.resuming && state != kHalted && short_or_over) {
    file::Remove(s.second_name.c_str());
  }
}

// Waits until the upload may send: the server has answered STOR with 150
// or 125 and its data connection is accepted. kOk, or the state that ends
// the upload (*broke_off: this side gave up, the server's word is due).
int AwaitUploadConnection(FtpSession& s, net::Handle listener, net::Handle* data, bool* broke_off) {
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
    bool control_ready = link.Pending() || link.QuietLeftMs() == 0;
    if (!control_ready) items[count++].h = link.handle;
    if (*data == net::kInvalidHandle) {
      li = count;
      items[count++].h = listener;
    }
    if (!control_ready) {
      if (net::WaitAny(items, count, kStopPollUs) < 0) return kListenFailed;
      control_ready = items[0].ready || link.QuietLeftMs() == 0;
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
int SendFile(FtpSession& s, net::Handle data, LocalFile& file, bool* data_failed, bool* broke_off) {
  Control& link = s.link;
  const std::uint64_t total = s.total_size;
  IoBuffer piece(static_cast<std::size_t>(std::min<std::uint64_t>(total, kIoPiece)));
  std::size_t begin = 0, end = 0;
  std::uint64_t read = s.resume_from, sent = s.resume_from;
  for (;;) {
    if (s.halting) {
      *broke_off = true;
      return kHalted;
    }
    if (sent == total) return kSucceeded;
    if (begin == end) {
      std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(total - read, piece.size()));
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
    bool control_ready =
        link.Pending() || link.QuietLeftMs() == 0 || net::WaitReadable(link.handle, 0) == 1;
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
  const std::uint64_t offset = s.resume_from;
  if (offset > 0 && offset == s.total_size) {
    // The server has the whole file already.
    s.bytes_done = offset;
    s.state = kSucceeded;
    return;
  }
  Reply reply;
  const std::string remote = RemoteName(s, s.second_name.c_str());
  // Binary, as for a download: a server's default type is ASCII, in which
  // it would rewrite the line ends of the file.
  int rc = s.link.Command("TYPE ", "I", &reply, kReplyStartBoundMs, &s.halting);
  DataChannel ch;
  if (rc == kOk) rc = OpenDataChannel(s, &ch);
  if (rc == kOk) {
    // A resumed upload appends to what the server has.
    rc = s.link.Send(offset > 0 ? "APPE " : "STOR ", remote.c_str(), &reply);
    if (rc == Control::kAnswered) rc = CheckReply(reply.text, 150);
  }
  if (rc != kOk) {
    // Refused before any data: that is the upload's answer.
    ch.Close();
    s.state = s.halting ? static_cast<int>(kHalted) : rc;
    return;
  }
  bool broke_off = false;
  bool data_failed = false;
  int state = AwaitUploadConnection(s, ch.listener, &ch.data, &broke_off);
  ch.CloseListener();
  if (state == kOk) {
    LocalFile file;
    // A failure shows at the first read.
    file.OpenForReading(s.first_name.c_str(), offset);
    net::SetNonBlocking(ch.data, true);
    state = SendFile(s, ch.data, file, &data_failed, &broke_off);
    file.Close();
    if (state == kSucceeded) s.state = kSucceeded;
  }
  // The end of the data is the end of the file for the server.
  ch.CloseData();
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
int StartWorker(const SessionPtr& s, int first_state, void (*body)(FtpSession&))
    REQUIRES(s->transfer_mu) {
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
        MutexLock lock(&s->transfer_mu);
        s->worker_ended = true;
      }
      s->worker_ended_cv.NotifyAll();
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
int CheckBusy(const FtpSession& s) REQUIRES(s.transfer_mu) {
  // Another start is asking the server about its file.
  if (s.starting) return kRequesting;
  int state = s.state;
  return IsUnderWay(state) ? state : 0;
}

// Holds a start's claim on the record while it waits on the network
// without the record's lock, so that a query or a halt meanwhile goes on:
// the lock is let go for the claim's scope and held again after it.
class SCOPED_CAPABILITY StartClaim {
 public:
  StartClaim(FtpSession& s, MutexLock* lock) RELEASE(s.transfer_mu) NO_THREAD_SAFETY_ANALYSIS
      : s_(s),
        lock_(lock) {
    s_.starting = true;
    lock_->Unlock();
  }
  ~StartClaim() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    lock_->Lock();
    s_.starting = false;
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;

 private:
  FtpSession& s_;
  MutexLock* lock_;
};

}  // namespace

int GetList(int handle, char* listing) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  DataChannel ch;
  int rc = OpenDataChannel(*s, &ch);
  Flow f;
  ListingSink sink;
  if (rc == kOk) rc = SendOpening(*s, "LIST ", "", &f);
  if (rc == kOk && !f.refused) {
    IoBuffer buffer(64 * 1024);
    // Nobody can halt a listing: a stalled one fails.
    Receive(*s, ch, nullptr, kDataConnectionBoundMs, buffer, sink, &f);
  }
  ch.Close();
  if (rc != kOk) return rc;
  if (f.refused) return f.refusal;
  if (!f.opened) return kNoReply;
  if (f.no_connection) return kListAcceptFailed;
  // A preliminary reply without its completion fails as that reply.
  if (!f.final_read) return CheckReply(f.opening.text, 226);
  if (f.data_failed) return kFileOpenFailed;
  std::size_t length = sink.length;
  if (s->utf8) {
    // UTF-8 names back to the host's GB2312: never longer.
    sink.text[length] = '\0';
    length = static_cast<std::size_t>(LocalText(sink.text, listing));
    return static_cast<int>(length);
  }
  std::memcpy(listing, sink.text, length);
  listing[length] = '\0';
  return static_cast<int>(length);
}

int StartDownload(int handle, int block_kb, const char* remote_name, const char* local_path,
                  bool resume) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  MutexLock lock(&s->transfer_mu);
  if (int busy = CheckBusy(*s)) return busy;
  ResetTransfer(*s, &lock);
  if (!LineFits("SIZE ", remote_name) || !LineFits("RETR ", remote_name)) return kBadCommandLine;
  const std::string remote = RemoteName(*s, remote_name);
  if (!LineFits("RETR ", remote.c_str())) return kBadCommandLine;
  s->first_name = remote_name;
  s->second_name = local_path != nullptr ? local_path : "";
  std::uint64_t offset = 0;
  if (resume) {
    // What the local file has already; a missing one starts from 0.
    int measured = MeasureFile(local_path, &offset);
    if (measured == kFileOpenFailed) {
      offset = 0;
    } else if (measured < 0) {
      ResetTransfer(*s, &lock);
      return measured;
    }
  }

  Reply reply;
  Control& link = s->link;
  std::uint64_t total = 0;
  int rc;
  {
    StartClaim claim(*s, &lock);
    rc = link.Command("SIZE ", remote.c_str(), &reply);
    if (rc == kOk) rc = CheckReply(reply.text, 213);
    if (rc == -550) {
      // Servers that refuse SIZE in ASCII mode answer it in binary mode.
      rc = link.Command("TYPE ", "I", &reply);
      if (rc == kOk) rc = link.Command("SIZE ", remote.c_str(), &reply);
      if (rc == kOk) rc = CheckReply(reply.text, 213);
    }
  }
  if (rc == kOk && std::strlen(reply.text) > 4) total = SizeFromReply(reply.text + 4);
  if (rc == kOk && total == 0) rc = kNoReply;
  // A local file longer than the remote one is not the start of it.
  if (rc == kOk && offset > total) rc = kFileSeekFailed;
  // A close that came meanwhile has the session.
  if (rc == kOk && s->closing) rc = kBadHandle;
  s->total_size = total;
  if (rc != kOk) {
    ResetTransfer(*s, &lock);
    return rc;
  }
  s->resume_from = offset;
  s->resuming = resume;
  s->bytes_done = offset;
  s->block_size = BlockBytes(block_kb);
  int started = StartWorker(s, kRequesting, DownloadWorker);
  if (started != kOk) ResetTransfer(*s, &lock);
  return started;
}

int StartUpload(int handle, const char* local_path, const char* remote_name, bool resume) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  MutexLock lock(&s->transfer_mu);
  if (int busy = CheckBusy(*s)) return busy;
  ResetTransfer(*s, &lock);
  if (!LineFits("STOR ", remote_name)) return kBadCommandLine;
  const std::string remote = RemoteName(*s, remote_name);
  if (!LineFits("STOR ", remote.c_str())) return kBadCommandLine;
  s->first_name = local_path != nullptr ? local_path : "";
  s->second_name = remote_name;
  std::uint64_t size = 0;
  int rc = MeasureFile(local_path, &size);
  if (rc != 1) {
    ResetTransfer(*s, &lock);
    return rc;
  }
  std::uint64_t offset = 0;
  if (resume) {
    // The server's size says where to go on; no file there starts from 0.
    Reply reply;
    Control& link = s->link;
    {
      StartClaim claim(*s, &lock);
      rc = link.Command("TYPE ", "I", &reply);
      if (rc == kOk) rc = link.Command("SIZE ", remote.c_str(), &reply);
      if (rc == kOk) rc = CheckReply(reply.text, 213);
    }
    if (rc == kOk && s->closing) rc = kBadHandle;
    if (rc == kOk && std::strlen(reply.text) > 4) offset = SizeFromReply(reply.text + 4);
    if (rc == -550) rc = kOk;
    // The server's file is longer than ours: not a part of it.
    if (rc == kOk && offset > size) rc = kFileSeekFailed;
    if (rc != kOk) {
      ResetTransfer(*s, &lock);
      return rc;
    }
  }
  s->total_size = size;
  s->resume_from = offset;
  s->resuming = resume;
  s->bytes_done = offset;
  int started = StartWorker(s, kTransferring, UploadWorker);
  if (started != kOk) ResetTransfer(*s, &lock);
  return started;
}

int QueryStatus(int handle, int* percent, int* state, int* elapsed_ms) {
  SessionPtr s = FindSession(handle);
  if (!s) return kBadHandle;
  MutexLock lock(&s->transfer_mu);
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
  MutexLock lock(&s.transfer_mu);
  if (!s.worker.Joinable()) return;
  std::uint64_t generation = s.generation;
  s.halting = true;
  if (s.stop) s.stop->Set();
  // The record is free while the worker ends: a query meanwhile reports
  // Halted.
  while (!s.worker_ended) s.worker_ended_cv.Wait(&s.transfer_mu);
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
  return static_cast<int>(
      std::min<std::int64_t>(static_cast<std::int64_t>(block_kb) * 1024, kMaxBlock));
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
    return qm::ftp::StartDownload(session, block_kb, remote_name, local_path, false);
  });
}

QM_API int QM_CALL FTP_UpLoad(int session, const char* local_path, const char* remote_name) {
  return qm::Guarded<int>(qm::ftp::kFailed, [&] {
    return qm::ftp::StartUpload(session, local_path, remote_name, false);
  });
}

QM_API int QM_CALL FTP_ResumeDownLoad(int session, int block_kb, const char* remote_name,
                                      const char* local_path) {
  return qm::Guarded<int>(qm::ftp::kFailed, [&] {
    return qm::ftp::StartDownload(session, block_kb, remote_name, local_path, true);
  });
}

QM_API int QM_CALL FTP_ResumeUpLoad(int session, const char* local_path, const char* remote_name) {
  return qm::Guarded<int>(qm::ftp::kFailed, [&] {
    return qm::ftp::StartUpload(session, local_path, remote_name, true);
  });
}

QM_API int QM_CALL FTP_QueryStatus(int session, int* percent, int* state, int* elapsed_ms) {
  return qm::Guarded<int>(
      qm::ftp::kOk, [&] { return qm::ftp::QueryStatus(session, percent, state, elapsed_ms); });
}

QM_API int QM_CALL FTP_Halt(int session) {
  return qm::Guarded<int>(qm::ftp::kOk, [&] { return qm::ftp::Halt(session); });
}

}  // extern "C"
