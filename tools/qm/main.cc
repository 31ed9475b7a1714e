// qm: talk to a peer or a device that runs the library, move a file, check a
// cipher text, see what a code means, without writing a host first.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"

namespace qmcli {

namespace {

const Command* g_running = nullptr;

std::vector<Command>& Commands() {
  static auto* commands = [] {
    auto* all = new std::vector<Command>();
    RegisterTb(all);
    RegisterNet(all);
    RegisterFtp(all);
    RegisterCrypto(all);
    RegisterDevices(all);
    RegisterInfo(all);
    RegisterDemo(all);
    return all;
  }();
  return *commands;
}

std::string FullName(const Command& c) {
  return *c.name ? std::string(c.group) + " " + c.name : std::string(c.group);
}

void PrintCommandHelp(const Command& c, FILE* out) {
  std::fprintf(out, "usage: qm %s", FullName(c).c_str());
  if (!c.options.empty()) std::fprintf(out, " [options]");
  if (*c.arguments) std::fprintf(out, " %s", c.arguments);
  std::fprintf(out, "\n\n%s\n", c.summary);
  if (!c.options.empty()) {
    std::fprintf(out, "\noptions:\n");
    for (const Option& o : c.options) {
      std::string left = std::string("--") + o.name;
      if (o.value_name) left += std::string(" ") + o.value_name;
      std::fprintf(out, "  %-26s %s", left.c_str(), o.help);
      if (o.fallback) std::fprintf(out, " (default %s)", o.fallback);
      std::fprintf(out, "\n");
    }
  }
}

void PrintOverview(FILE* out) {
  std::fprintf(out,
               "usage: qm COMMAND [options] [arguments]\n"
               "       qm COMMAND --help\n\n"
               "A host of the quelmarn library: datagram channels, UDP, TCP, ping, FTP,\n"
               "ciphers, text conversion, serial and parallel ports, host identity.\n\n"
               "commands:\n");
  for (const Command& c : Commands()) {
    std::fprintf(out, "  %-22s %s\n", FullName(c).c_str(), c.summary);
  }
  std::fprintf(out,
               "\nExit status: 0 done, 1 the library reported a failure (its code and text are\n"
               "printed), 2 bad arguments, 130 interrupted.\n");
}

bool Matches(const Command& c, const std::vector<std::string>& words, size_t* used) {
  if (words.empty() || words[0] != c.group) return false;
  if (!*c.name) {
    *used = 1;
    return true;
  }
  if (words.size() < 2 || words[1] != c.name) return false;
  *used = 2;
  return true;
}

bool IsGroup(const std::string& word) {
  for (const Command& c : Commands()) {
    if (word == c.group) return true;
  }
  return false;
}

void PrintGroupHelp(const std::string& group, FILE* out) {
  std::fprintf(out, "usage: qm %s SUBCOMMAND [options] [arguments]\n\nsubcommands:\n",
               group.c_str());
  for (const Command& c : Commands()) {
    if (group == c.group) std::fprintf(out, "  %-22s %s\n", FullName(c).c_str(), c.summary);
  }
}

}  // namespace

struct Parser {
  static int Parse(const Command& c, const std::vector<std::string>& words, Invocation* inv) {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "--") {
        inv->positional_.insert(inv->positional_.end(), words.begin() + static_cast<long>(i) + 1,
                                words.end());
        break;
      }
      if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
        std::string name = w.substr(2);
        std::string value;
        bool has_value = false;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
          value = name.substr(eq + 1);
          name = name.substr(0, eq);
          has_value = true;
        }
        const Option* option = nullptr;
        for (const Option& o : c.options) {
          if (name == o.name) option = &o;
        }
        if (!option) return UsageError("unknown option --" + name);
        if (option->value_name) {
          if (!has_value) {
            if (i + 1 >= words.size()) return UsageError("--" + name + " needs a value");
            value = words[++i];
          }
        } else if (has_value) {
          return UsageError("--" + name + " takes no value");
        }
        inv->values_[name] = value;
        continue;
      }
      inv->positional_.push_back(w);
    }
    int n = static_cast<int>(inv->positional_.size());
    if (n < c.min_positional || (c.max_positional >= 0 && n > c.max_positional)) {
      return UsageError(n < c.min_positional ? "missing arguments" : "too many arguments");
    }
    return kOk;
  }
};

std::string Invocation::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

bool Invocation::GetInt(const std::string& name, long long fallback, long long* out) const {
  auto it = values_.find(name);
  if (it == values_.end()) {
    *out = fallback;
    return true;
  }
  const std::string& text = it->second;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') {
    UsageError("--" + name + " needs a number, not '" + text + "'");
    return false;
  }
  *out = v;
  return true;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "qm: %s\n", message.c_str());
  if (g_running) {
    PrintCommandHelp(*g_running, stderr);
  } else {
    std::fprintf(stderr, "run 'qm --help' for the commands\n");
  }
  return kUsage;
}

bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  char* end = nullptr;
  long p = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || p <= 0 || p > 65535) return false;
  *host = text.substr(0, colon);
  *port = static_cast<int>(p);
  return true;
}

int Main(int argc, char** argv) {
  InitConsole();
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    PrintOverview(stderr);
    return kUsage;
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    PrintOverview(stdout);
    return kOk;
  }
  for (const Command& c : Commands()) {
    size_t used = 0;
    if (!Matches(c, words, &used)) continue;
    g_running = &c;
    std::vector<std::string> rest(words.begin() + static_cast<long>(used), words.end());
    for (const std::string& w : rest) {
      if (w == "--help" || w == "-h") {
        PrintCommandHelp(c, stdout);
        return kOk;
      }
    }
    Invocation inv;
    int rc = Parser::Parse(c, rest, &inv);
    if (rc != kOk) return rc;
    return c.run(inv);
  }
  if (IsGroup(words[0])) {
    bool help = words.size() >= 2 && (words[1] == "--help" || words[1] == "-h");
    if (!help) std::fprintf(stderr, "qm: %s needs a subcommand\n", words[0].c_str());
    PrintGroupHelp(words[0], help ? stdout : stderr);
    return help ? kOk : kUsage;
  }
  std::fprintf(stderr, "qm: unknown command '%s'\n", words[0].c_str());
  PrintOverview(stderr);
  return kUsage;
}

}  // namespace qmcli

int main(int argc, char** argv) { return qmcli::Main(argc, argv); }
