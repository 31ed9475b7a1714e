// qm demo: two datagram channels on loopback exchange a short message in
// each wire form and send a file of a few megabytes, verified byte for byte.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "channel_options.h"
#include "cli.h"
#include "console.h"
#include "quelmarn.h"

namespace qmcli {
namespace {

// "你好，世界" in GB2312, the code page of the library's hosts.
const char kGreeting[] = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7 from quelmarn";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exchange(int from, int to, int to_port, const std::string& message) {
  int read_result = 0;
  std::string got;
  char sender[16] = "";
  short sender_port = 0;
  std::thread reader([&] {
    static char data[8001];
    short length = 0;
    read_result = TB_ReadShortMsg(to, sender, &sender_port, data, &length, 3000);
    if (read_result == 1) got.assign(data, static_cast<size_t>(static_cast<unsigned short>(length)));
  });
  SleepMs(50);  // the reader is waiting
  int sent = TB_SendShortMsg(from, "127.0.0.1", to_port, message.data(),
                             static_cast<int>(message.size()));
  reader.join();
  std::string outcome = sent == 1 ? "acknowledged" : "failed: " + std::to_string(sent) + " " +
                                                       CodeText("tb", sent);
  std::printf("  sent %zu bytes, %s; received from %s:%u: \"%s\"\n", message.size(),
              outcome.c_str(), sender, static_cast<unsigned short>(sender_port),
              ForTerminal(got).c_str());
  return sent == 1 && read_result == 1 && got == message;
}

int Demo(const Invocation& inv) {
  long long size_mb = 4;
  if (!inv.GetInt("size-mb", 4, &size_mb)) return kUsage;
  if (size_mb < 1 || size_mb > 1024) return UsageError("--size-mb must be 1 to 1024");
  bool ok = true;

  for (const char* encoding : {"ansi", "utf-8"}) {
    std::printf("short messages, %s form:\n", encoding);
    ChannelSettings a, b;
    a.encoding = b.encoding = encoding;
    int ca = 0, cb = 0;
    if (OpenChannel(a, &ca) != kOk) return kFailed;
    if (OpenChannel(b, &cb) != kOk) {
      TB_CloseSocket(ca);
      return kFailed;
    }
    std::printf("  channel A on 127.0.0.1:%d, channel B on 127.0.0.1:%d\n", a.port, b.port);
    ok = Exchange(ca, cb, b.port, kGreeting) && ok;
    ok = Exchange(cb, ca, a.port, "and back from B") && ok;
    TB_CloseSocket(ca);
    TB_CloseSocket(cb);
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec) / ("qm-demo-" + std::to_string(NowMs()));
  fs::create_directories(dir, ec);
  std::string source = (dir / "source.bin").string();
  std::string target = (dir / "received.bin").string();
  {
    std::ofstream out(source, std::ios::binary);
    std::uint32_t x = 2463534242u;
    std::string block(1 << 16, '\0');
    for (long long written = 0; written < size_mb << 20; written += static_cast<long long>(block.size())) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::printf("file transfer, %lld MiB, binary form:\n", size_mb);
  ChannelSettings a, b;
  int ca = 0, cb = 0;
  if (OpenChannel(a, &ca) != kOk || OpenChannel(b, &cb) != kOk) return kFailed;
  int rc = TB_StartRev(cb, target.c_str());
  if (rc != 1) return Fail("TB_StartRev", "tb", rc);
  rc = TB_StartSend(ca, "127.0.0.1", b.port, source.c_str());
  if (rc != 1) return Fail("TB_StartSend", "tb", rc);
  Progress progress("  send");
  std::int64_t total = size_mb << 20;
  int percent = 0, state = 71, elapsed = 0;
  std::int64_t start = NowMs();
  for (;;) {
    if (Interrupted()) {
      TB_Halt(ca);
      TB_Halt(cb);
      progress.Finish();
      return kInterrupted;
    }
    char peer[16];
    short port = 0;
    TB_QueryStatus(ca, peer, &port, &percent, &state, &elapsed);
    if (state != 71 && state != 79) break;
    progress.Update(percent, total * percent / 100, total, elapsed);
    SleepMs(50);
  }
  std::int64_t took = NowMs() - start;
  if (state == 78) progress.Update(100, total, total, took);
  progress.Finish();
  // The receiver ends once the last block is acknowledged.
  int receiver_state = 71;
  for (int i = 0; i < 100 && (receiver_state == 71 || receiver_state == 79); ++i) {
    char peer[16];
    short port = 0;
    int p = 0, e = 0;
    TB_QueryStatus(cb, peer, &port, &p, &receiver_state, &e);
    if (receiver_state == 71 || receiver_state == 79) SleepMs(20);
  }
  TB_CloseSocket(ca);
  TB_CloseSocket(cb);
  bool same = ReadAll(source) == ReadAll(target);
  std::printf("  sender: %d %s; receiver: %d %s; %s; %.1f MB/s\n", state,
              CodeText("tb", state).c_str(), receiver_state, CodeText("tb", receiver_state).c_str(),
              same ? "the received file is identical" : "THE RECEIVED FILE DIFFERS",
              took > 0 ? static_cast<double>(total) / 1e6 / (static_cast<double>(took) / 1000.0) : 0.0);
  ok = ok && state == 78 && receiver_state == 78 && same;
  fs::remove_all(dir, ec);
  std::printf("%s\n", ok ? "demo: everything arrived intact" : "demo: something went wrong");
  return ok ? kOk : kFailed;
}

}  // namespace

void RegisterDemo(std::vector<Command>* out) {
  out->push_back({"demo", "", "",
                  "on loopback: short messages in both wire forms and a file transfer",
                  {{"size-mb", "MB", "size of the file to send", "4"}}, 0, 0, Demo});
}

}  // namespace qmcli
