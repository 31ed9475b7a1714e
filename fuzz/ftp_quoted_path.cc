// The path of a 257 reply (FTP_GetCurrentDir), from any reply text a
// server sends.
// Properties: the output is terminated within the host's room; a quoted
// path is taken with its doubled quotes as one quote; a reply without one
// falls back to the cut that fits the usual wording; nothing past the
// reply's terminator is read.
#include <cstdint>
#include <cstring>
#include <string>

#include "ftp/commands.h"
#include "ftp/session.h"
#include "fuzz_support.h"

namespace {

// The path as the quoting rule defines it; false when no quote closes it.
bool QuotedPath(const std::string& reply, std::string* path) {
  std::size_t open = reply.find('"');
  if (open == std::string::npos) return false;
  path->clear();
  for (std::size_t i = open + 1; i < reply.size(); ++i) {
    if (reply[i] != '"') {
      path->push_back(reply[i]);
    } else if (i + 1 < reply.size() && reply[i + 1] == '"') {
      path->push_back('"');
      ++i;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A reply holds what one receive takes.
  std::string reply = qmfuzz::AsText(std::string(reinterpret_cast<const char*>(data), size));
  if (reply.size() >= qm::ftp::kReplyRoom) reply.resize(qm::ftp::kReplyRoom - 1);
  qmfuzz::ExactCopy text(reply);
  qmfuzz::GuardedBuffer out(qm::ftp::kCurrentDirRoom);
  qm::ftp::CurrentDirFromReply(text.get(), out.get());
  FUZZ_CHECK(out.GuardIntact());
  std::size_t length = out.TextLength();
  FUZZ_CHECK(length < out.room());

  std::string expected;
  if (!QuotedPath(reply, &expected)) {
    expected = reply.size() > 30 ? reply.substr(5, reply.size() - 30) : std::string();
  }
  if (expected.size() > out.room() - 1) expected.resize(out.room() - 1);
  // A zero byte cannot be in the reply, so the text written is all of it.
  FUZZ_CHECK(std::string(out.get(), length) == expected);
  return 0;
}
