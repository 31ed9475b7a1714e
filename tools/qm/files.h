// Files for the library, which takes paths: standard input spooled to a
// temporary file for "-", a temporary file copied to standard output.
#ifndef QM_TOOLS_QM_FILES_H_
#define QM_TOOLS_QM_FILES_H_

#include <cstdint>
#include <string>

namespace qmcli {

// The size of a file, or -1 when it cannot be read.
std::int64_t FileSize(const std::string& path);

// All of standard input.
std::string ReadStdin();

// A new, empty temporary file's path, removed at the end of the run (also
// on a stop); false after reporting why not.
bool MakeTemporary(const std::string& stem, std::string* path);

// Standard input into a new temporary file. False after reporting.
bool SpoolStdin(const std::string& stem, std::string* path);

// The file's bytes onto standard output. False after reporting.
bool CopyToStdout(const std::string& path);

}  // namespace qmcli

#endif  // QM_TOOLS_QM_FILES_H_
