// The reading of an FTP reply from the control connection, and the checks
// made on its text: any bytes a server sends.
// The bytes are written to one end of a connected pair of local sockets
// (no network) whose writing end is then closed, and the reply is read from
// the other end.
// Properties: the reply holds the text of the last piece received (a
// receive takes at most 1023 bytes), terminated, within its room; a
// connection that brings nothing leaves the reply as it was; the code
// check follows the first three characters, and the size of a 213 reply
// is its leading number; nothing past the reply's end is read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ftp/session.h"
#include "ftp/transfer.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kPiece = qm::ftp::kReplyRoom - 1;

// CheckReply by its definition: the first three characters as a decimal
// number, as atoi reads them.
int CodeCheck(const std::string& text, int expected) {
  int code = std::atoi(text.substr(0, 3).c_str());
  if (code == expected) return 1;
  return code > 0 ? -code : 0;
}

std::uint64_t LeadingSize(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::uint64_t size = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (size > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    size = size * 10 + digit;
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(pair[1], data + sent, size - sent, 0);
    FUZZ_CHECK(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  close(pair[1]);

  auto reply = std::make_unique<qm::ftp::Reply>();
  std::strcpy(reply->text, "226 earlier reply");
  int rc = qm::ftp::ReadReply(pair[0], reply.get(), 1000);
  close(pair[0]);

  std::size_t length = strnlen(reply->text, sizeof reply->text);
  FUZZ_CHECK(length < sizeof reply->text);
  FUZZ_CHECK((rc == qm::ftp::kOk) == (length > 0));
  std::string text(reply->text, length);
  if (size == 0) {
    FUZZ_CHECK(text == "226 earlier reply");
  } else {
    // Receives of all that is queued take 1023 bytes each; the last
    // piece is what remains.
    std::size_t last = (size - 1) / kPiece * kPiece;
    std::string piece(reinterpret_cast<const char*>(data) + last, size - last);
    FUZZ_CHECK(text == qmfuzz::AsText(piece));
  }

  qmfuzz::ExactCopy exact(text);
  for (int expected : {CodeCheck(text, 0) < 0 ? -CodeCheck(text, 0) : 257, 226}) {
    FUZZ_CHECK(qm::ftp::CheckReply(exact.get(), expected) == CodeCheck(text, expected));
  }
  if (text.compare(0, 4, "213 ") == 0) {
    FUZZ_CHECK(qm::ftp::SizeFromReply(exact.get() + 4) == LeadingSize(text.substr(4)));
  }
  return 0;
}
