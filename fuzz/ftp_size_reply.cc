// The text of a 213 reply to SIZE (after its code), as a server sends it.
// Properties: the size is the decimal number after any leading blanks
// (spaces, tabs), 0 when there is none, and the largest value when it does
// not fit 64 bits; nothing past the reply's terminator is read.
#include <cstdint>
#include <cstring>
#include <string>

#include "ftp/session.h"
#include "ftp/transfer.h"
#include "fuzz_support.h"

namespace {

std::uint64_t Expected(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::size_t end = i;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  std::string digits = text.substr(i, end - i);
  std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "" : digits.substr(first);
  if (digits.empty()) return 0;
  const std::string largest = "18446744073709551615";
  if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) {
    return UINT64_MAX;
  }
  std::uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string reply = qmfuzz::AsText(std::string(reinterpret_cast<const char*>(data), size));
  if (reply.size() >= qm::ftp::kReplyRoom) reply.resize(qm::ftp::kReplyRoom - 1);
  qmfuzz::ExactCopy text(reply);
  FUZZ_CHECK(qm::ftp::SizeFromReply(text.get()) == Expected(reply));
  return 0;
}
