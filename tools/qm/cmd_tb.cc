// qm tb: datagram channels: short messages and files.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "channel_options.h"
#include "codes.h"
#include "cli.h"
#include "files.h"
#include "progress.h"
#include "quelmarn.h"
#include "report.h"
#include "runtime.h"
#include "system_reason.h"
#include "text.h"

namespace qmcli {
namespace {

// Plain ints, so that they compare directly with the int state that TB_QueryStatus writes.
constexpr int kStateIdle = QM_TB_STATE_IDLE;
constexpr int kStateTransferring = QM_TB_STATE_TRANSFERRING;
constexpr int kStateSucceeded = QM_TB_STATE_SUCCEEDED;
constexpr int kStateReady = QM_TB_STATE_READY;

// How long one read of a listener waits: short enough that a stop is seen
// at once, long enough that the channel is read most of the time.
constexpr int kListenSliceMs = 250;
// While a transfer runs its status is read again after a fiftieth of the
// time it has taken so far (1 ms to 50 ms): a short transfer ends about
// when the library's does, a long one costs a few reads a second.
constexpr int kPollMinMs = 1;
constexpr int kPollMaxMs = 50;

// Turns the time since start_ into the next pause between two status reads. The steady clock keeps
// a change of the system time out of that interval.
class Pacer {
 public:
  int NextMs() const {
    auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count();
    // 20 ms taken divide to 0 and are raised to 1, 1000 ms give 20, and from 2500 ms on the result
    // stays at 50. Without the lower bound the loops would spin with pauses of 0 through the first
    // 50 ms.
    return static_cast<int>(std::clamp<std::int64_t>(taken / 50, kPollMinMs, kPollMaxMs));
  }
  // RecvFile calls this when a sender appears, so that the time spent waiting for one does not
  // count as transfer time and the first pauses are short again.
  void Restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The two states in which the file loops go on polling. Any other value, the idle state included,
// ends them and is handed to FinalState as the outcome.
bool Busy(int state) { return state == kStateTransferring || state == kStateReady; }

struct Status {
  int state = kStateIdle;
  int percent = 0;
  int elapsed_ms = 0;
  std::string peer;
};

// Percent, state and time are written straight into *s by the library, whereas peer changes only
// after a successful call.
bool Query(int channel, Status* s) {
  char peer[32] = "";
  short port = 0;
  if (TB_QueryStatus(channel, peer, &port, &s->percent, &s->state, &s->elapsed_ms) != 1)
    return false;
  // The port arrives in a signed short, where 40000 reads as -25536; the cast to unsigned short
  // restores it before it is printed.
  s->peer = std::string(peer) + ":" + std::to_string(static_cast<unsigned short>(port));
  return true;
}

// --- tb listen ---

struct ListenArgs {
  ChannelSettings channel;
  long long count = 0;
  bool hex = false;
};

// Reads messages until a stop is requested or the count is reached. A failed read does not end the
// loop: it is reported and kept in status, so the command still returns that failure when later
// messages arrive well.
int Listen(const ListenArgs& a) {
  ChannelSettings settings = a.channel;
  int channel = 0;
  // Nothing has to be closed when opening fails. Past this line the channel is open, and the loop
  // below has no return in it, so that the close at the end is reached.
  if (int rc = OpenChannel(settings, &channel); rc != kOk) return rc;
  Event("listening",
        {{"local", settings.local}, {"port", settings.port}, {"encoding", settings.encoding}},
        "listening on " + settings.local + ":" + std::to_string(settings.port) + " (" +
            (settings.encoding == "utf-8" ? "text" : "binary") + " form); Ctrl-C ends");
  long long received = 0;
  int status = kOk;
  // Static, which keeps the 8001 bytes off the stack; it also means that two calls of Listen at
  // the same time would write into the same buffer.
  static char data[8001];
  while (!StopRequested() && (a.count == 0 || received < a.count)) {
    char sender[32] = "";
    short sender_port = 0;
    short length = 0;
    int rc = TB_ReadShortMsg(channel, sender, &sender_port, data, &length, kListenSliceMs);
    // A result of 0 is neither a message nor a failure: it leaves the count alone and goes round
    // to look at the stop flag again.
    if (rc == 0) continue;
    if (rc != 1) {
      status = Failure("TB_ReadShortMsg", "tb", rc);
      continue;
    }
    ++received;
    // Built from pointer and length, so zero bytes inside a message survive; taken as a C string
    // it would end at the first of them.
    std::string message(data, static_cast<size_t>(static_cast<unsigned short>(length)));
    std::string from =
        std::string(sender) + ":" + std::to_string(static_cast<unsigned short>(sender_port));
    // The JSON event carries the text and the hexadecimal form together, so --hex matters only to
    // the plain output. The text is converted to UTF-8, while the hexadecimal form shows the bytes
    // as they came.
    if (Global().json) {
      Event("message",
            {{"from", from},
             {"length", message.size()},
             {"text", Gb2312ToUtf8(message)},
             {"hex", ToHex(message)}},
            "");
    } else {
      Note("message from " + from + ", " + std::to_string(message.size()) + " bytes");
      Data((a.hex ? ToHex(message) : Shown(message)) + "\n");
    }
  }
  TB_CloseSocket(channel);
  return status;
}

// What a sender that heard nothing back should check first.
std::string NoAckReason(const ChannelSettings& settings, const HostPort& to,
                        const std::string& who) {
  // The time is the wait for one send, not for all of them: 3 sends with a timeout of 1000 read as
  // "3 sends of 1000 ms".
  return "no acknowledgement after " + std::to_string(settings.Sends()) + " sends of " +
         std::to_string(settings.timeout_ms) + " ms: is " + who + " on " + to.Text() +
         ", in the same wire form (--encoding)?";
}

// --- tb send ---

struct SendArgs {
  ChannelSettings channel;
  HostPort to;
  std::string message;
  bool hex = false;
};

// Settles the message completely before it opens a channel, so a usage error returns with nothing
// to close.
int Send(const SendArgs& a) {
  // With --hex the digits are decoded whether they were typed or piped in. Without it, typed text
  // goes through FromTerminal, and piped bytes are sent unconverted, because they need not be text
  // at all.
  std::string message = a.message == "-" ? ReadStdin() : a.message;
  if (a.hex) {
    // Decoded in place: message is both the source and the target, which FromHex has to allow.
    if (!FromHex(message, &message)) return UsageError("the message is not hexadecimal");
  } else if (a.message != "-") {
    message = FromTerminal(message, "the message");
  }
  if (message.empty()) {
    return UsageError("a message needs at least one byte (a receiver does not deliver empty ones)");
  }
  ChannelSettings settings = a.channel;
  int channel = 0;
  if (int rc = OpenChannel(settings, &channel); rc != kOk) return rc;
  int rc = TB_SendShortMsg(channel, a.to.host.c_str(), a.to.port, message.data(),
                           static_cast<int>(message.size()));
  // One close serves both outcomes; rc is already kept, and the reasons below need only the
  // settings and the arguments.
  TB_CloseSocket(channel);
  if (rc != 1) {
    // Adds what the code alone cannot tell: the sizes, the host or the settings involved. A code
    // not listed here leaves the reason empty.
    std::string reason;
    if (rc == -11) {
      reason = "the message has " + std::to_string(message.size()) +
               " bytes; the channel's packet size is " + std::to_string(settings.packet_size);
    } else if (rc == -62) {
      reason = LookupReason(a.to.host);
    } else if (rc == QM_TB_STATE_TIMED_OUT) {
      reason = NoAckReason(settings, a.to, "a listener");
    }
    return Failure("TB_SendShortMsg", "tb", rc, reason, {{"to", a.to.Text()}});
  }
  Event("sent", {{"to", a.to.Text()}, {"length", message.size()}, {"acknowledged", true}},
        "sent " + std::to_string(message.size()) + " bytes to " + a.to.Text() + ": acknowledged");
  return kOk;
}

// --- files ---

// Reports a final state of a transfer; kOk for success.
int FinalState(const std::string& what, int state, const std::string& reason = "") {
  // The final state takes the place of a function's result: any state but success goes to Failure
  // under the same family as the codes that the TB_ calls return.
  if (state == kStateSucceeded) return kOk;
  return Failure(what, "tb", state, reason);
}

struct SendFileArgs {
  ChannelSettings channel;
  HostPort to;
  std::string path;
  int window = 0;  // 0: the library's default
};

// TB_StartSend returns before the transfer is over, so the loop below follows it by polling until
// the state is final or a stop is requested.
int SendFile(const SendFileArgs& a) {
  std::string path = a.path;
  // After spooling, path names the temporary file while a.path is still "-": the library needs a
  // real file name, and the messages should name what the user gave.
  if (path == "-" && !SpoolStdin("send", &path)) return kFailed;
  ChannelSettings settings = a.channel;
  int channel = 0;
  if (int rc = OpenChannel(settings, &channel); rc != kOk) return rc;
  // Read after the spooling, so for standard input it is the size of the spooled data.
  std::int64_t size = FileSize(path);
  // The option accepts 1 to 1024, so 0 can only mean that --window was not given.
  if (a.window > 0) TB_SetWindow(channel, a.window);
  int rc = TB_StartSend(channel, a.to.host.c_str(), a.to.port, path.c_str());
  if (rc != 1) {
    TB_CloseSocket(channel);
    std::string reason;
    if (rc == -1) reason = ReadFileReason(path);
    if (rc == -62) reason = LookupReason(a.to.host);
    // The code alone is not taken as proof of an empty file; the size has to confirm it.
    if (rc == -12 && size == 0) reason = "the file is empty";
    // These two limits are recognised by the constant's name in the code table, not by number. A
    // code without a row has an empty name and matches neither.
    CodeInfo info = DescribeCode("tb", rc);
    if (info.name.find("TOO_MANY_BLOCKS") != std::string::npos ||
        info.name.find("FILE_TOO_LARGE") != std::string::npos) {
      // At a packet size of 1024 the limit comes to 67107840 bytes. The LL suffix makes the
      // product at least 64 bits wide.
      reason = "the file has " + std::to_string(size) + " bytes; at --packet-size " +
               std::to_string(settings.packet_size) + " a transfer carries at most 65535 blocks, " +
               std::to_string(65535LL * settings.packet_size) + " bytes";
    }
    return Failure("TB_StartSend", "tb", rc, reason, {{"file", a.path}, {"bytes", size}});
  }
  Event("sending", {{"file", a.path}, {"bytes", size}, {"to", a.to.Text()}},
        "sending " + (a.path == "-" ? std::string("standard input") : a.path) + " (" + Size(size) +
            ") to " + a.to.Text());
  Progress progress("send");
  Status s;
  int status = kOk;
  Pacer pacer;
  for (;;) {
    // Checked first in each round, so a stop that arrives during the pause leads straight to the
    // halt. It returns kFailed with a note and bypasses FinalState, since the user's own stop
    // needs no code explained.
    if (StopRequested()) {
      TB_Halt(channel);
      progress.Finish();
      Note("the transfer was halted");
      status = kFailed;
      break;
    }
    if (!Query(channel, &s)) break;
    if (!Busy(s.state)) {
      if (s.state == kStateSucceeded) {
        // The last percentage shown may lie below 100, so success draws the full size once before
        // the display is finished.
        progress.Update(size, size, false, s.elapsed_ms);
        progress.Finish();
        Event(
            "sent",
            {{"file", a.path}, {"bytes", size}, {"to", a.to.Text()}, {"elapsed_ms", s.elapsed_ms}},
            "");
      } else {
        progress.Finish();
      }
      status =
          FinalState("the file transfer", s.state,
                     s.state == 74 ? NoAckReason(settings, a.to, "a receiver (qm tb recv-file)")
                                   : std::string());
      break;
    }
    // The byte count is derived from whole percents: 1000000 bytes at 37 percent show as 370000.
    // Multiplying before dividing matters for small files, where 150 / 100 would already have lost
    // a third.
    if (s.state == kStateTransferring)
      progress.Update(size * s.percent / 100, size, false, s.elapsed_ms);
    SleepUnlessStopped(pacer.NextMs());
  }
  TB_CloseSocket(channel);
  return status;
}

struct RecvFileArgs {
  ChannelSettings channel;
  std::string path;
  std::string output;
};

// The status gives a percentage but no byte count, so the bytes are read from the growing file on
// disk and the total is estimated from the two. The loop has two phases, told apart by started:
// waiting for a sender, then following the transfer.
int RecvFile(const RecvFileArgs& a) {
  std::string target = !a.output.empty() ? a.output : a.path;
  if (target.empty())
    return UsageError("give the FILE to write (or -o FILE; '-' is standard output)");
  // Giving both is refused even when they are equal; otherwise -o would silently win in the choice
  // of target above.
  if (!a.output.empty() && !a.path.empty())
    return UsageError("give the file once: FILE or -o FILE");
  bool to_stdout = target == "-";
  if (to_stdout && Global().json) {
    return UsageError("--json writes its events on standard output: give a FILE, not -");
  }
  std::string path = target;
  // TB_StartRev takes a file name and FileSize needs a file to measure, so standard output is
  // served through a temporary file. A named file is tested here, before the channel opens and a
  // sender can start.
  if (to_stdout) {
    if (!MakeTemporary("receive", &path)) return kFailed;
  } else if (std::string why = WriteFileReason(path); !why.empty()) {
    return Problem("cannot write the file: " + why, {{"file", path}});
  }
  ChannelSettings settings = a.channel;
  int channel = 0;
  if (int rc = OpenChannel(settings, &channel); rc != kOk) return rc;
  int rc = TB_StartRev(channel, path.c_str());
  if (rc != 1) {
    TB_CloseSocket(channel);
    return Failure("TB_StartRev", "tb", rc, "", {{"file", target}});
  }
  Event("waiting", {{"local", settings.local}, {"port", settings.port}, {"file", target}},
        "waiting on " + settings.local + ":" + std::to_string(settings.port) + " for a file, to " +
            (to_stdout ? std::string("standard output") : target) + "; Ctrl-C ends");
  Progress progress("receive");
  TotalEstimate total;
  Status s;
  bool started = false;
  int status = kOk;
  std::int64_t received = 0;
  Pacer pacer;
  for (;;) {
    if (StopRequested()) {
      TB_Halt(channel);
      progress.Finish();
      Note(started ? "the transfer was halted" : "stopped waiting for a sender");
      status = kFailed;
      break;
    }
    // The file may grow while the status is read, so its size is taken on both sides of the query;
    // the percentage belongs to a moment between them.
    std::int64_t before = FileSize(path);
    if (!Query(channel, &s)) break;
    std::int64_t after = FileSize(path);
    if (!Busy(s.state)) {
      TB_CloseSocket(channel);  // waits for the worker's last step
      // Marks the channel as closed, so that the close after the loop is skipped. The other ways
      // out of the loop leave it set and rely on that close.
      channel = 0;
      // Measured only after the close; taken earlier, the count could miss the last bytes.
      received = FileSize(path);
      if (s.state == kStateSucceeded) {
        progress.Update(received, received, false, s.elapsed_ms);
        progress.Finish();
        Event(
            "received",
            {{"file", target}, {"bytes", received}, {"from", s.peer}, {"elapsed_ms", s.elapsed_ms}},
            "");
      } else {
        progress.Finish();
      }
      // Our own halt leaves through StopRequested: a 75 here is the sender's.
      status = FinalState("the file reception", s.state,
                          s.state == -1 ? WriteFileReason(path)
                          : s.state == QM_TB_STATE_HALTED
                              ? "the sender stopped the transfer (its halt reached this side)"
                              : std::string());
      break;
    }
    if (s.state == kStateTransferring) {
      // Runs once, at the first reading that shows a transfer. From here on the pauses follow the
      // pacer, whose clock starts anew.
      if (!started) {
        started = true;
        pacer.Restart();
        Event("sender", {{"from", s.peer}}, "receiving from " + s.peer);
      }
      // The smaller size is paired with the percentage: 40960 before and 45056 after count as
      // 40960. A -1 from FileSize, for a file that cannot be read yet, becomes 0.
      std::int64_t done = std::max<std::int64_t>(0, std::min(before, after));
      total.Observe(done, s.percent);
      // The display takes the newer size, unlike the estimate, and -1 as the total until one is
      // known.
      progress.Update(after < 0 ? 0 : after, total.Known() ? total.Value() : -1, true,
                      s.elapsed_ms);
    }
    // Waiting for a sender is no race: the slowest pace.
    SleepUnlessStopped(started ? pacer.NextMs() : kPollMaxMs);
  }
  if (channel) TB_CloseSocket(channel);
  // A transfer that was halted or ended in a failure state puts none of its bytes on standard
  // output. A copy that fails turns success into kFailed.
  if (status == kOk && to_stdout && !CopyToStdout(path)) status = kFailed;
  return status;
}

}  // namespace

// Each subcommand binds its options to the fields of an argument struct and stores a callback that
// captures the shared pointer to it. The pointer is needed because the options are parsed and the
// callbacks run after this function has returned, when plain locals would be gone.
void RegisterTb(CLI::App& app, Commands* out) {
  CLI::App* tb = app.add_subcommand("tb", "datagram channels: short messages and files");
  // Exactly one subcommand has to follow, so "qm tb" alone is rejected by the parser.
  tb->require_subcommand(1);

  auto listen_args = std::make_shared<ListenArgs>();
  CLI::App* listen = tb->add_subcommand(
      "listen", "receive short messages on a channel and print each on a line (Ctrl-C ends)");
  // The last argument is true for the two commands that receive and false for the two that send.
  AddChannelOptions(listen, &listen_args->channel, true);
  listen->add_option("--count", listen_args->count, "stop after N messages (0: until stopped)")
      ->check(CLI::Range(0LL, 1000000000LL))
      ->capture_default_str();
  listen->add_flag("--hex", listen_args->hex, "print messages as hexadecimal");
  out->push_back({listen, "tb listen", [listen_args] { return Listen(*listen_args); }});

  auto send_args = std::make_shared<SendArgs>();
  CLI::App* send = tb->add_subcommand(
      "send",
      "send a short message and wait for its acknowledgement (at most the sends times --timeout)");
  AddChannelOptions(send, &send_args->channel, false);
  AddHostPort(send, "--to", &send_args->to, kTbMaxPort, "the receiving channel")->required();
  send->add_flag("--hex", send_args->hex, "the message is hexadecimal");
  send->add_option("message", send_args->message, "the message, or - for standard input")
      ->required();
  out->push_back({send, "tb send", [send_args] { return Send(*send_args); }});

  auto send_file_args = std::make_shared<SendFileArgs>();
  CLI::App* send_file = tb->add_subcommand("send-file", "send a file to a receiving channel");
  AddChannelOptions(send_file, &send_file_args->channel, false);
  AddHostPort(send_file, "--to", &send_file_args->to, kTbMaxPort, "the receiving channel")
      ->required();
  send_file
      ->add_option(
          "--window", send_file_args->window,
          "blocks in flight when the receiver offers a window (1: one at a time; default 64)")
      ->check(CLI::Range(1, 1024));
  send_file->add_option("file", send_file_args->path, "the file, or - for standard input")
      ->required();
  out->push_back(
      {send_file, "tb send-file", [send_file_args] { return SendFile(*send_file_args); }});

  auto recv_file_args = std::make_shared<RecvFileArgs>();
  CLI::App* recv_file = tb->add_subcommand(
      "recv-file", "receive one file on a channel; waits for a sender until stopped or --deadline");
  AddChannelOptions(recv_file, &recv_file_args->channel, true);
  // Neither form is marked as required, because either one will do; RecvFile checks that exactly
  // one was given.
  recv_file->add_option("file", recv_file_args->path,
                        "the file to write, or - for standard output");
  recv_file->add_option("-o,--output", recv_file_args->output, "the file to write (as FILE)");
  out->push_back(
      {recv_file, "tb recv-file", [recv_file_args] { return RecvFile(*recv_file_args); }});
}

}  // namespace qmcli
