// qm: the command-line host of the library. This header holds what the
// commands share: the exit statuses, the global options and the table of
// commands.
#ifndef QM_TOOLS_QM_CLI_H_
#define QM_TOOLS_QM_CLI_H_

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qmcli {

enum Exit : int {
  kOk = 0,
  kFailed = 1,            // the library (or the system) reported a failure; it is printed
  kUsage = 2,             // bad arguments; one line says which and why
  kDeadlinePassed = 124,  // --deadline passed before the command ended
  kInterrupted = 130,     // Ctrl-C
  kOutputClosed = 141,    // the reader of stdout went away (as SIGPIPE)
  kTerminated = 143,      // SIGTERM
};

// The options every command takes.
struct GlobalOptions {
  bool json = false;      // one JSON object per line on stdout, nothing else there
  bool quiet = false;     // no diagnostics or progress on stderr, only failures
  int verbose = 0;        // more diagnostics
  bool raw = false;       // print received texts without escaping control bytes
  double deadline_s = 0;  // 0: none
};
const GlobalOptions& Global();

// One runnable command: the subcommand it was parsed into and its body.
struct Command {
  CLI::App* app;
  std::string name;  // "tb send"
  std::function<int()> run;
};
using Commands = std::vector<Command>;

// Each group adds its subcommands to the app and their bodies to `out`.
void RegisterTb(CLI::App& app, Commands* out);
void RegisterNet(CLI::App& app, Commands* out);
void RegisterFtp(CLI::App& app, Commands* out);
void RegisterCrypto(CLI::App& app, Commands* out);
void RegisterDevices(CLI::App& app, Commands* out);
void RegisterInfo(CLI::App& app, Commands* out);
void RegisterDemo(CLI::App& app, Commands* out);
void RegisterTrace(CLI::App& app, Commands* out);

// A usage error found after parsing (a combination of values that the
// parser cannot check): one line, then where the command's help is;
// returns kUsage.
int UsageError(const std::string& message);

// A value an option's own parser refused, its message already in the one
// line form ("--to 127.0.0.1:abc: the port is not a number (expected
// HOST:PORT)"): thrown from an option's callback.
class BadValue : public CLI::ParseError {
 public:
  explicit BadValue(std::string message)
      : CLI::ParseError("BadValue", std::move(message), CLI::ExitCodes::ValidationError) {}
};

}  // namespace qmcli

#endif  // QM_TOOLS_QM_CLI_H_
