// qm: talk to a peer or a device that runs the library, move a file, check
// a cipher text, see what a code means, without writing a host first.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "quelmarn.h"
#include "os.h"
#include "report.h"
#include "runtime.h"


namespace qmcli {
namespace {

GlobalOptions g_options;
CLI::App* g_running = nullptr;

// The header's version is the library's and the tool's: both come from
// the one project(VERSION).
const char* Version() { return QUELMARN_VERSION_STRING; }

// The deepest subcommand the parser got into.
CLI::App* Deepest(CLI::App* app) {
  for (;;) {
    std::vector<CLI::App*> subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// A command's help, with its whole name ("qm tb send") in the usage line.
std::string HelpOf(CLI::App* app, CLI::AppFormatMode mode = CLI::AppFormatMode::Normal) {
  std::string prefix;
  for (CLI::App* p = app->get_parent(); p; p = p->get_parent()) {
    prefix = p->get_name() + (prefix.empty() ? "" : " " + prefix);
  }
  return app->help(prefix, mode);
}

void PrintUsage(CLI::App* app) {
  std::string help = HelpOf(app);
  std::fwrite(help.data(), 1, help.size(), stderr);
  std::fflush(stderr);
}

constexpr const char* kFooter =
    "Exit status: 0 done; 1 the library or the system reported a failure (printed with its\n"
    "code, text and meaning); 2 bad arguments; 124 the --deadline passed; 130 interrupted\n"
    "(Ctrl-C); 143 terminated (SIGTERM).\n";

}  // namespace

const GlobalOptions& Global() { return g_options; }

int UsageError(const std::string& message) {
  ReportUsageError(message);
  if (g_running) PrintUsage(g_running);
  return kUsage;
}

int Main(int argc, char** argv) {
  os::SetBinaryStdio();
  PrepareSignals();

  CLI::App app{"A host of the quelmarn library: datagram channels, UDP, TCP, ping, FTP, ciphers,\n"
               "text conversion, serial and parallel ports, host identity.",
               "qm"};
  app.fallthrough();
  // "/x" is a path (wine maps Unix paths), not an option, on Windows too.
  app.allow_windows_style_options(false);
  app.require_subcommand(0, 1);
  app.footer(kFooter);
  app.add_flag("--json", g_options.json,
               "one JSON object per line on stdout for every event and result");
  app.add_flag("-q,--quiet", g_options.quiet, "no diagnostics or progress; failures only");
  app.add_flag("-v,--verbose", g_options.verbose, "more diagnostics (twice: more still)");
  app.add_flag("--raw", g_options.raw, "print received texts as they are, control bytes included");
  app.add_option("--deadline", g_options.deadline_s,
                 "end the command after this many seconds (status 124)")
      ->check(CLI::Range(0.001, 31536000.0));
  bool version = false;
  app.add_flag("--version", version, "print the version and exit");

  Commands commands;
  RegisterTb(app, &commands);
  RegisterNet(app, &commands);
  RegisterFtp(app, &commands);
  RegisterCrypto(app, &commands);
  RegisterDevices(app, &commands);
  RegisterInfo(app, &commands);
  RegisterDemo(app, &commands);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::string help = HelpOf(Deepest(&app));
    std::fwrite(help.data(), 1, help.size(), stdout);
    return kOk;
  } catch (const CLI::CallForAllHelp&) {
    std::string help = app.help("", CLI::AppFormatMode::All);
    std::fwrite(help.data(), 1, help.size(), stdout);
    return kOk;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    // Words the parser could not place (an unknown subcommand) are named.
    std::vector<std::string> left = app.remaining(true);
    if (!left.empty() && message.find(left.front()) == std::string::npos) {
      message += " ('" + left.front() + "' is not one)";
    }
    ReportUsageError(message);
    PrintUsage(Deepest(&app));
    ReportExit(kUsage);
    return kUsage;
  }

  if (version) {
    if (g_options.json) {
      Event("version", {{"version", Version()}}, "");
      ReportExit(kOk);
    } else {
      std::printf("qm %s\n", Version());
    }
    return kOk;
  }
  if (g_options.quiet && g_options.verbose > 0) {
    g_running = &app;
    int rc = UsageError("-q and -v do not go together");
    ReportExit(rc);
    return rc;
  }

  CLI::App* chosen = Deepest(&app);
  const Command* command = nullptr;
  for (const Command& c : commands) {
    if (c.app == chosen) command = &c;
  }
  if (!command) {
    g_running = chosen;
    int rc = UsageError(chosen == &app ? "a command is needed" : "a subcommand is needed");
    ReportExit(rc);
    return rc;
  }
  g_running = chosen;
  auto deadline_ms = static_cast<std::int64_t>(g_options.deadline_s * 1000.0 + 0.5);
  int status = RunCommand(command->run, deadline_ms);
  ReportExit(status);
  FlushOutput();
  return status;
}

}  // namespace qmcli

int main(int argc, char** argv) { return qmcli::Main(argc, argv); }
