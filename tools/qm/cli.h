// qm: the command-line host of the library. This header holds what the
// commands share: their table, the parsed invocation, and the exit codes.
#ifndef QM_TOOLS_QM_CLI_H_
#define QM_TOOLS_QM_CLI_H_

#include <map>
#include <string>
#include <vector>

namespace qmcli {

enum Exit : int {
  kOk = 0,
  kFailed = 1,       // the library reported a failure (its code and text are printed)
  kUsage = 2,        // bad arguments (usage is printed)
  kInterrupted = 130,
};

struct Option {
  const char* name;        // without the leading "--"
  const char* value_name;  // null for a flag
  const char* help;
  const char* fallback;    // shown in the help; null when none
};

class Invocation {
 public:
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  // The option's value, or `fallback` when it was not given.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // The option as a number; false (with a message) when it is not one.
  bool GetInt(const std::string& name, long long fallback, long long* out) const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  friend struct Parser;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

struct Command {
  const char* group;  // "tb", "ftp", ...; the whole name for single commands
  const char* name;   // "send", or "" for a command without subcommands
  const char* arguments;  // the positional arguments, for the usage line
  const char* summary;
  std::vector<Option> options;
  int min_positional;
  int max_positional;  // -1: any number
  int (*run)(const Invocation&);
};

// The commands of one group, registered by its file.
void RegisterTb(std::vector<Command>* out);
void RegisterNet(std::vector<Command>* out);
void RegisterFtp(std::vector<Command>* out);
void RegisterCrypto(std::vector<Command>* out);
void RegisterDevices(std::vector<Command>* out);
void RegisterInfo(std::vector<Command>* out);
void RegisterDemo(std::vector<Command>* out);

// Prints a usage error for the running command and returns kUsage.
int UsageError(const std::string& message);

// Splits HOST:PORT; false when it is not of that form.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

}  // namespace qmcli

#endif  // QM_TOOLS_QM_CLI_H_
