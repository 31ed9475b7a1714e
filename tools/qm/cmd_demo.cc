// qm demo: two datagram channels on loopback exchange a short message in
// each wire form and send a file of a few megabytes, verified byte for byte.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "channel_options.h"
#include "cli.h"
#include "codes.h"
#include "progress.h"
#include "quelmarn.h"
#include "report.h"
#include "runtime.h"
#include "text.h"

namespace qmcli {
namespace {

// "你好，世界" in GB2312, the code page of the library's hosts.
const char kGreeting[] = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7 from quelmarn";

// A file that cannot be opened gives an empty string, so a missing received file compares as
// different from a source with content. Demo holds both files in memory at once.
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
    if (read_result == 1)
      got.assign(data, static_cast<size_t>(static_cast<unsigned short>(length)));
  });
  SleepUnlessStopped(50);  // the reader is waiting
  int sent =
      TB_SendShortMsg(from, "127.0.0.1", to_port, message.data(), static_cast<int>(message.size()));
  reader.join();
  CodeInfo info = DescribeCode("tb", sent);
  std::string outcome = sent == 1 ? "acknowledged"
                                  : "failed: " + std::to_string(sent) + " " +
                                        (info.has_text ? ForTerminal(info.text) : info.meaning);
  std::string sent_by =
      std::string(sender) + ":" + std::to_string(static_cast<unsigned short>(sender_port));
  Event("exchange",
        {{"bytes", message.size()},
         {"acknowledged", sent == 1},
         {"from", sent_by},
         {"text", Gb2312ToUtf8(got)}},
        "  sent " + std::to_string(message.size()) + " bytes, " + outcome + "; received from " +
            sent_by + ": \"" + Shown(got) + "\"");
  return sent == 1 && read_result == 1 && got == message;
}

int Demo(long long size_mb) {
  bool ok = true;

  for (const char* encoding : {"ansi", "utf-8"}) {
    Note(std::string("short messages, ") + encoding + " form:");
    ChannelSettings a, b;
    a.encoding = b.encoding = encoding;
    int ca = 0, cb = 0;
    if (OpenChannel(a, &ca) != kOk) return kFailed;
    if (OpenChannel(b, &cb) != kOk) {
      TB_CloseSocket(ca);
      return kFailed;
    }
    Note("  channel A on 127.0.0.1:" + std::to_string(a.port) +
         ", channel B on 127.0.0.1:" + std::to_string(b.port));
    ok = Exchange(ca, cb, b.port, kGreeting) && ok;
    ok = Exchange(cb, ca, a.port, "and back from B") && ok;
    TB_CloseSocket(ca);
    TB_CloseSocket(cb);
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir =
      fs::temp_directory_path(ec) /
      ("qm-demo-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir, ec);
  std::string source = (dir / "source.bin").string();
  std::string target = (dir / "received.bin").string();
  {
    std::ofstream out(source, std::ios::binary);
    std::uint32_t x = 2463534242u;
    std::string block(1 << 16, '\0');
    for (long long written = 0; written < size_mb << 20;
         written += static_cast<long long>(block.size())) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  Note("file transfer, " + Size(size_mb << 20) + ", binary form:");
  ChannelSettings a, b;
  int ca = 0, cb = 0;
  if (OpenChannel(a, &ca) != kOk || OpenChannel(b, &cb) != kOk) return kFailed;
  int rc = TB_StartRev(cb, target.c_str());
  if (rc != 1) return Failure("TB_StartRev", "tb", rc);
  rc = TB_StartSend(ca, "127.0.0.1", b.port, source.c_str());
  if (rc != 1) return Failure("TB_StartSend", "tb", rc);
  Progress progress("  send");
  std::int64_t total = size_mb << 20;
  int percent = 0, state = QM_TB_STATE_TRANSFERRING, elapsed = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (StopRequested()) {
      TB_Halt(ca);
      TB_Halt(cb);
      progress.Finish();
      TB_CloseSocket(ca);
      TB_CloseSocket(cb);
      fs::remove_all(dir, ec);
      return kFailed;
    }
    char peer[16];
    short port = 0;
    TB_QueryStatus(ca, peer, &port, &percent, &state, &elapsed);
    if (state != QM_TB_STATE_TRANSFERRING && state != QM_TB_STATE_READY) break;
    progress.Update(total * percent / 100, total, false, elapsed);
    SleepUnlessStopped(50);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  if (state == QM_TB_STATE_SUCCEEDED) progress.Update(total, total, false, took);
  progress.Finish();
  // The receiver ends once the last block is acknowledged.
  int receiver_state = QM_TB_STATE_TRANSFERRING;
  for (int i = 0; i < 100 && (receiver_state == QM_TB_STATE_TRANSFERRING ||
                              receiver_state == QM_TB_STATE_READY);
       ++i) {
    char peer[16];
    short port = 0;
    int p = 0, e = 0;
    TB_QueryStatus(cb, peer, &port, &p, &receiver_state, &e);
    if (receiver_state == QM_TB_STATE_TRANSFERRING || receiver_state == QM_TB_STATE_READY)
      SleepUnlessStopped(20);
  }
  TB_CloseSocket(ca);
  TB_CloseSocket(cb);
  bool same = ReadAll(source) == ReadAll(target);
  auto state_text = [](int st) {
    CodeInfo info = DescribeCode("tb", st);
    return std::to_string(st) + " " + (info.has_text ? ForTerminal(info.text) : info.meaning);
  };
  double rate = took > 0 ? static_cast<double>(total) / (static_cast<double>(took) / 1000.0) : 0.0;
  Event("transfer",
        {{"sender_state", state},
         {"receiver_state", receiver_state},
         {"identical", same},
         {"bytes", total},
         {"rate_bytes_per_s", static_cast<std::int64_t>(rate)}},
        "  sender: " + state_text(state) + "; receiver: " + state_text(receiver_state) + "; " +
            (same ? "the received file is identical" : "THE RECEIVED FILE DIFFERS") + "; " +
            Rate(rate));
  ok = ok && state == QM_TB_STATE_SUCCEEDED && receiver_state == QM_TB_STATE_SUCCEEDED && same;
  fs::remove_all(dir, ec);
  Event("demo", {{"ok", ok}},
        ok ? "demo: everything arrived intact" : "demo: something went wrong");
  return ok ? kOk : kFailed;
}

}  // namespace

void RegisterDemo(CLI::App& app, Commands* out) {
  // Shared with the closure, which reads the value when the command runs; at registration it still
  // holds the default of 4.
  auto size_mb = std::make_shared<long long>(4);
  CLI::App* demo = app.add_subcommand(
      "demo", "on loopback: short messages in both wire forms and a file transfer");
  demo->add_option("--size-mb", *size_mb, "size of the file to send, in MiB")
      ->check(CLI::Range(1LL, 1024LL))
      ->capture_default_str();
  out->push_back({demo, "demo", [size_mb] { return Demo(*size_mb); }});
}

}  // namespace qmcli
