/*
 * Moves bytes between the standard streams and files on disk. SpoolStdin gets its path from
 * MakeTemporary, which registers the file with the runtime for removal, and fills it in 64 KiB
 * blocks; CopyToStdout sends a file the other way through Data. Both report their failures through
 * Problem, so a caller that gets false has nothing to print; a stop during spooling gives false
 * without a message.
 */
#include "files.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "report.h"
#include "runtime.h"

namespace qmcli {

std::int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // On an error file_size returns the largest unsigned value, so ec decides, not the size.
  return ec ? -1 : static_cast<std::int64_t>(size);
}

std::string ReadStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

bool MakeTemporary(const std::string& stem, std::string* path) {
  namespace fs = std::filesystem;
  static std::atomic<int> counter{0};
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) {
    Problem("no folder for temporary files: " + ec.message());
    return false;
  }
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter moves on with each attempt, so a name that is already taken is followed by a
    // different one.
    fs::path p = dir / ("qm-" + stem + "-" + std::to_string(stamp % 1000000007) + "-" +
                        std::to_string(counter++));
    if (fs::exists(p, ec)) continue;
    std::ofstream out(p, std::ios::binary);
    if (!out) break;
    *path = p.string();
    // Registered before the caller sees the path, so the file is removed even if the caller fails
    // later.
    RegisterTemporary(*path);
    return true;
  }
  Problem("cannot create a temporary file in " + dir.string());
  return false;
}

bool SpoolStdin(const std::string& stem, std::string* path) {
  if (!MakeTemporary(stem, path)) return false;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 16);
  // The last, short block makes read() fail but still leaves its bytes in gcount(): 70000 bytes
  // arrive as 65536 and then 4464. Without the second test that tail would be lost.
  while (std::cin.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
         std::cin.gcount() > 0) {
    out.write(buffer.data(), std::cin.gcount());
    if (StopRequested()) return false;
  }
  // Closing flushes what is still buffered, so the check below also catches a write that fails
  // only at this point.
  out.close();
  if (!out) {
    Problem("cannot write standard input to " + *path);
    return false;
  }
  return true;
}

bool CopyToStdout(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Problem("cannot read " + path);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    Data(std::string(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  return true;
}

}  // namespace qmcli
