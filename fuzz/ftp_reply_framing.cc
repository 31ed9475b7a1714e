// The framing of the replies on an FTP control connection: any bytes a
// server sends, in any pieces.
// Input: one byte that seeds the sizes of the pieces, then the bytes.
// Properties: the framer never takes more than it is fed, nor anything
// while a reply waits to be taken; a reply's text is terminated within its
// room and is the start of the bytes that made the reply; a reply that is
// not given up ends at a line end; and the replies do not depend on how the
// bytes were cut into pieces.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ftp/reply.h"
#include "fuzz_support.h"

namespace {

struct Framed {
  std::string text;
  std::string bytes;  // what the framer took for it
  bool overlong = false;
  bool operator==(const Framed& o) const {
    return text == o.text && bytes == o.bytes && overlong == o.overlong;
  }
};

// Feeds `input` in pieces of the sizes `next_size` gives; collects the
// replies.
template <typename NextSize>
std::vector<Framed> Frame(const std::string& input, NextSize next_size) {
  qm::ftp::ReplyFramer framer;
  std::vector<Framed> replies;
  std::string taken;
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t size = std::min(next_size(), input.size() - pos);
    qmfuzz::ExactCopy piece(input.data() + pos, size, false);
    std::size_t offset = 0;
    while (offset < size) {
      std::size_t n = framer.Feed(piece.get() + offset, size - offset);
      FUZZ_CHECK(n <= size - offset);
      taken.append(piece.get() + offset, n);
      offset += n;
      if (!framer.HasReply()) {
        FUZZ_CHECK(offset == size);
        break;
      }
      // Nothing more is taken while a reply waits.
      FUZZ_CHECK(offset == size || framer.Feed(piece.get() + offset, size - offset) == 0);
      std::size_t length = framer.TextLength();
      FUZZ_CHECK(length < qm::ftp::kReplyTextRoom);
      FUZZ_CHECK(framer.Text()[length] == '\0');
      Framed r;
      r.text.assign(framer.Text(), length);
      r.bytes = taken;
      r.overlong = framer.Overlong();
      replies.push_back(r);
      taken.clear();
      framer.Take();
    }
    pos += size;
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 200 * 1024) return 0;
  qmfuzz::Input input(data, size);
  std::uint32_t seed = input.Byte() | 1u;
  std::string bytes = input.Rest();

  std::vector<Framed> whole = Frame(bytes, [&] { return bytes.size(); });
  for (const Framed& r : whole) {
    if (r.overlong) continue;
    // The text is where the reply starts, cut to the room.
    FUZZ_CHECK(r.bytes.compare(0, r.text.size(), r.text) == 0);
    FUZZ_CHECK(r.text.size() == std::min(r.bytes.size(), qm::ftp::kReplyTextRoom - 1));
    FUZZ_CHECK(!r.bytes.empty() && r.bytes.back() == '\n');
  }

  std::vector<Framed> bytewise = Frame(bytes, [] { return std::size_t{1}; });
  std::uint32_t state = seed;
  std::vector<Framed> pieces = Frame(bytes, [&] {
    state = state * 1103515245u + 12345u;
    return std::size_t{1} + (state >> 16) % 1500;
  });
  FUZZ_CHECK(bytewise == whole);
  FUZZ_CHECK(pieces == whole);
  return 0;
}
