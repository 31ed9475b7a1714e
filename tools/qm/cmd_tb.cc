// qm tb: datagram channels: short messages and files.
#include <cstdio>
#include <string>

#include "channel_options.h"
#include "cli.h"
#include "console.h"
#include "quelmarn.h"

namespace qmcli {
namespace {

constexpr int kStateIdle = 70;
constexpr int kStateTransferring = 71;
constexpr int kStateReady = 79;
constexpr int kStateSucceeded = 78;

// Follows a file transfer until its final state, which it returns.
int FollowTransfer(int channel, const std::string& label, const std::string& path, bool sending,
                   std::int64_t total) {
  Progress progress(label);
  int state = kStateTransferring;
  int percent = 0;
  int elapsed = 0;
  for (;;) {
    if (Interrupted()) {
      TB_Halt(channel);
      progress.Finish();
      std::fprintf(stderr, "qm: interrupted; the transfer was halted\n");
      return -1;
    }
    char peer[16] = "";
    short port = 0;
    if (TB_QueryStatus(channel, peer, &port, &percent, &state, &elapsed) != 1) break;
    if (state != kStateTransferring && state != kStateReady) break;
    std::int64_t done = sending ? total * percent / 100 : FileSize(path);
    if (state == kStateTransferring || !sending) progress.Update(percent, done, total, elapsed);
    SleepMs(100);
  }
  if (state == kStateSucceeded) {
    std::int64_t size = sending ? total : FileSize(path);
    progress.Update(100, size, sending ? total : size, elapsed);
  }
  progress.Finish();
  return state;
}

int PrintFinal(const char* what, int state, std::int64_t bytes, int elapsed_ms) {
  std::printf("%s: state %d %s", what, state, CodeText("tb", state).c_str());
  if (state == kStateSucceeded && bytes >= 0) std::printf(", %lld bytes", static_cast<long long>(bytes));
  if (elapsed_ms > 0) std::printf(" in %d ms", elapsed_ms);
  std::printf("\n");
  return state == kStateSucceeded ? kOk : kFailed;
}

int Listen(const Invocation& inv) {
  ChannelSettings settings;
  long long count = 0, wait = 1000;
  if (!ReadChannelSettings(inv, &settings, true) || !inv.GetInt("count", 0, &count) ||
      !inv.GetInt("wait", 1000, &wait))
    return kUsage;
  int channel = 0;
  if (int rc = OpenChannel(settings, &channel); rc != kOk) return rc;
  std::printf("listening on %s:%d (%s form)\n", settings.local.c_str(), settings.port,
              settings.encoding.c_str());
  std::fflush(stdout);
  long long received = 0;
  int status = kOk;
  while (!Interrupted() && (count == 0 || received < count)) {
    char sender[16] = "";
    short sender_port = 0;
    static char data[8001];
    short length = 0;
    int rc = TB_ReadShortMsg(channel, sender, &sender_port, data, &length, static_cast<int>(wait));
    if (rc == 0) continue;
    if (rc != 1) {
      Fail("TB_ReadShortMsg", "tb", rc);
      status = kFailed;
      continue;
    }
    ++received;
    std::string message(data, static_cast<size_t>(static_cast<unsigned short>(length)));
    std::printf("from %s:%u, %d bytes: %s\n", sender, static_cast<unsigned short>(sender_port),
                static_cast<unsigned short>(length),
                inv.Has("hex") ? ToHex(message).c_str() : ForTerminal(message).c_str());
    std::fflush(stdout);
  }
  TB_CloseSocket(channel);
  if (Interrupted()) return kInterrupted;
  return status;
}

int Send(const Invocation& inv) {
  ChannelSettings settings;
  if (!ReadChannelSettings(inv, &settings, false)) return kUsage;
  std::string host;
  int port = 0;
  if (!SplitHostPort(inv.Get("to"), &host, &port)) return UsageError("--to needs HOST:PORT");
  std::string message = inv.Positional()[0];
  if (message == "-") message = ReadStdin();
  if (inv.Has("hex")) {
    if (!FromHex(message, &message)) return UsageError("the message is not hexadecimal");
  } else {
    message = FromTerminal(message);
  }
  int channel = 0;
  if (int rc = OpenChannel(settings, &channel); rc != kOk) return rc;
  int rc = TB_SendShortMsg(channel, host.c_str(), port, message.data(),
                           static_cast<int>(message.size()));
  TB_CloseSocket(channel);
  if (rc != 1) return Fail("TB_SendShortMsg", "tb", rc);
  std::printf("sent %zu bytes to %s:%d: acknowledged\n", message.size(), host.c_str(), port);
  return kOk;
}

int SendFile(const Invocation& inv) {
  ChannelSettings settings;
  if (!ReadChannelSettings(inv, &settings, false)) return kUsage;
  std::string host;
  int port = 0;
  if (!SplitHostPort(inv.Get("to"), &host, &port)) return UsageError("--to needs HOST:PORT");
  const std::string& path = inv.Positional()[0];
  int channel = 0;
  if (int rc = OpenChannel(settings, &channel); rc != kOk) return rc;
  int rc = TB_StartSend(channel, host.c_str(), port, path.c_str());
  if (rc != 1) {
    TB_CloseSocket(channel);
    return Fail("TB_StartSend", "tb", rc);
  }
  std::int64_t size = FileSize(path);
  std::int64_t start = NowMs();
  int state = FollowTransfer(channel, "send", path, true, size);
  int elapsed = static_cast<int>(NowMs() - start);
  TB_CloseSocket(channel);
  if (state == -1 && Interrupted()) return kInterrupted;
  return PrintFinal("send", state, size, elapsed);
}

int RecvFile(const Invocation& inv) {
  ChannelSettings settings;
  if (!ReadChannelSettings(inv, &settings, true)) return kUsage;
  const std::string& path = inv.Positional()[0];
  int channel = 0;
  if (int rc = OpenChannel(settings, &channel); rc != kOk) return rc;
  int rc = TB_StartRev(channel, path.c_str());
  if (rc != 1) {
    TB_CloseSocket(channel);
    return Fail("TB_StartRev", "tb", rc);
  }
  std::printf("waiting on %s:%d for a file, to %s\n", settings.local.c_str(), settings.port,
              path.c_str());
  std::fflush(stdout);
  std::int64_t start = NowMs();
  int state = FollowTransfer(channel, "receive", path, false, -1);
  int elapsed = static_cast<int>(NowMs() - start);
  TB_CloseSocket(channel);
  if (state == -1 && Interrupted()) return kInterrupted;
  return PrintFinal("receive", state, FileSize(path), elapsed);
}

std::vector<Option> With(std::vector<Option> extra) {
  std::vector<Option> all = ChannelOptions();
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

}  // namespace

void RegisterTb(std::vector<Command>* out) {
  out->push_back({"tb", "listen", "",
                  "receive short messages on a channel and print them",
                  With({{"count", "N", "stop after N messages (0: until Ctrl-C)", "0"},
                        {"wait", "MS", "wait of each read", "1000"},
                        {"hex", nullptr, "print messages as hexadecimal", nullptr}}),
                  0, 0, Listen});
  out->push_back({"tb", "send", "MESSAGE|-",
                  "send a short message and wait for its acknowledgement",
                  With({{"to", "HOST:PORT", "the receiving channel", nullptr},
                        {"hex", nullptr, "the message is hexadecimal", nullptr}}),
                  1, 1, Send});
  out->push_back({"tb", "send-file", "FILE", "send a file to a receiving channel",
                  With({{"to", "HOST:PORT", "the receiving channel", nullptr}}), 1, 1, SendFile});
  out->push_back({"tb", "recv-file", "FILE", "receive one file on a channel", ChannelOptions(), 1, 1,
                  RecvFile});
}

}  // namespace qmcli
