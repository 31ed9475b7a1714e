// How Linux chooses the folder of the trace files (TraceLogFolder in
// platform/file.h), apart from the system calls that feed the choice.
#ifndef QM_PLATFORM_POSIX_TRACE_FOLDER_H_
#define QM_PLATFORM_POSIX_TRACE_FOLDER_H_

#include <string>

namespace qm::file {

// The environment variable that names the folder.
constexpr const char* kLogDirVariable = "QUELMARN_LOG_DIR";

// What the choice looks at; empty texts for unset variables.
struct TraceFolderInputs {
  std::string log_dir_setting;    // QUELMARN_LOG_DIR
  std::string executable_folder;  // with its final separator; empty when unknown
  bool executable_folder_writable = false;
  std::string xdg_state_home;
  std::string home;
};

// The folder, or empty when there is none; nothing is made here.
std::string ChooseTraceLogFolder(const TraceFolderInputs& in);

}  // namespace qm::file

#endif  // QM_PLATFORM_POSIX_TRACE_FOLDER_H_
