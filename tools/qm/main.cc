// qm: talk to a peer or a device that runs the library, move a file, check
// a cipher text, see what a code means, without writing a host first.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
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

// "qm tb send": the words that name a command.
std::string PathOf(CLI::App* app) {
  std::string path;
  for (CLI::App* p = app; p; p = p->get_parent()) {
    path = p->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

// Where the whole story is: a usage error is one line and this hint, not
// the help, which would push the line off the screen.
void PrintHint(CLI::App* app) {
  std::string hint = "see '" + PathOf(app) + " --help'\n";
  std::fwrite(hint.data(), 1, hint.size(), stderr);
  std::fflush(stderr);
}

// 600000.000000 -> 600000, 0.001000 -> 0.001
std::string Number(std::string text) {
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

bool IsNumber(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end && *end == '\0';
}

// "--to HOST:PORT", "message TEXT": an option as its usage shows it.
std::string Form(CLI::App* app, const std::string& name) {
  const CLI::Option* o = nullptr;
  for (CLI::App* a = app; a && !o; a = a->get_parent()) {
    o = a->get_option_no_throw(name);
    if (!o) {
      for (const CLI::Option* each : a->get_options()) {
        if (each->get_name() == name || each->check_name(name)) o = each;
      }
    }
  }
  if (!o) return "";
  std::string type = o->get_type_name();
  if (o->get_positional()) return type.empty() ? name : type;
  return type.empty() ? name : name + " " + type;
}

// The parser's message, rewritten into one line that names the option,
// the value, why it is refused and what the option takes.
std::string OneLine(const CLI::ParseError& e, CLI::App* app) {
  std::string message = e.what();
  const std::string kind = e.get_name();
  std::smatch m;
  if (kind == "ValidationError") {
    static const std::regex range(R"(^(\S+): Value (.*) not in range (\S+) to (\S+)$)");
    static const std::regex member(R"(^(\S+): (.*) not in \{(.*)\}$)");
    if (std::regex_match(message, m, range)) {
      std::string value = m[2], lo = Number(m[3]), hi = Number(m[4]);
      std::string why = "not a number";
      if (IsNumber(value)) {
        why = std::strtod(value.c_str(), nullptr) < std::strtod(lo.c_str(), nullptr)
                  ? "below " + lo
                  : "above " + hi;
      }
      return m.str(1) + " " + value + ": " + why + " (expected a number from " + lo + " to " + hi +
             ")";
    }
    if (std::regex_match(message, m, member)) {
      std::string choices = m[3];
      for (size_t at = 0; (at = choices.find(',', at)) != std::string::npos; at += 2) {
        choices.replace(at, 1, ", ");
      }
      return m.str(1) + " " + m.str(2) + ": not one of the choices (expected one of " + choices +
             ")";
    }
    return message;
  }
  if (kind == "ConversionError") {
    static const std::regex convert(R"(^Could not convert: (\S+) = (.*)$)");
    if (std::regex_match(message, m, convert)) {
      std::string form = Form(app, m[1]);
      std::string type =
          form.substr(form.find(' ') == std::string::npos ? form.size() : form.find(' ') + 1);
      std::string why = type == "INT"     ? "not a whole number"
                        : type == "FLOAT" ? "not a number"
                                          : "cannot be read";
      return m.str(1) + " " + m.str(2) + ": " + why +
             (form.empty() ? "" : " (expected " + form + ")");
    }
    return message;
  }
  if (kind == "RequiredError") {
    static const std::regex required(R"(^(\S+) is required$)");
    if (std::regex_match(message, m, required)) {
      std::string form = Form(app, m[1]);
      if (!form.empty() && form != m.str(1)) return message + " (expected " + form + ")";
    }
    return message;
  }
  if (kind == "ArgumentMismatch") {
    static const std::regex missing(R"(^(\S+): \d+ required (\S+) missing$)");
    if (std::regex_match(message, m, missing)) {
      return m.str(1) + " needs a value (expected " + m.str(1) + " " + m.str(2) + ")";
    }
    return message;
  }
  {  // an ExtrasError, whatever name the parser gave it
    static const std::regex extras(R"(^The following arguments? (?:was|were) not expected: (.*)$)");
    if (std::regex_match(message, m, extras)) {
      // The message lists the words last first; the parser keeps them in order.
      std::string listed = m[1], words;
      for (size_t end = listed.size(); end != std::string::npos && end > 0;) {
        size_t space = listed.rfind(' ', end - 1);
        size_t from = space == std::string::npos ? 0 : space + 1;
        words += (words.empty() ? "" : " ") + listed.substr(from, end - from);
        end = space;
      }
      return words + ": not an option or argument of '" + PathOf(app) + "'";
    }
  }
  return message;
}

constexpr const char* kFooter =
    "Exit status: 0 done; 1 the library or the system reported a failure (printed with its\n"
    "code, text and meaning); 2 bad arguments; 124 the --deadline passed; 130 interrupted\n"
    "(Ctrl-C); 143 terminated (SIGTERM). Warnings (bytes that are not text, characters\n"
    "GB2312 lacks) go to stderr and leave the status as it is.\n";

}  // namespace

const GlobalOptions& Global() { return g_options; }

int UsageError(const std::string& message) {
  ReportUsageError(message);
  if (g_running) PrintHint(g_running);
  return kUsage;
}

int Main(int argc, char** argv) {
  os::SetBinaryStdio();
  PrepareSignals();

  CLI::App app{
      "A host of the quelmarn library: datagram channels, UDP, TCP, ping, FTP, ciphers,\n"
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
  RegisterTrace(app, &commands);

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
    std::string message = OneLine(e, Deepest(&app));
    // Words the parser could not place (an unknown subcommand) are named.
    std::vector<std::string> left = app.remaining(true);
    if (!left.empty() && message.find(left.front()) == std::string::npos) {
      message += " ('" + left.front() + "' is not one)";
    }
    ReportUsageError(message);
    PrintHint(Deepest(&app));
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
