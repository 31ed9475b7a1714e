// Framing of the replies on an FTP control connection, as RFC 959 frames
// them: a reply is one line "ddd text" ending in LF (CR LF on the wire;
// a bare LF is taken too), or a block that opens with "ddd-" and ends at
// the first later line that begins with the same three digits and a blank
// (or is those three digits alone). A first line that fits neither form
// is a reply of one line; its check then fails.
//
// Pure and byte-oriented: the framer sees only the bytes it is fed, never
// reads past them, and holds at most kReplyTextRoom bytes of a reply
// whatever it is fed.
#ifndef QM_FTP_REPLY_H_
#define QM_FTP_REPLY_H_

#include <cstddef>

namespace qm::ftp {

// The text of a reply that the client keeps: its first
// kReplyTextRoom - 1 bytes and a terminator (the code, and for a 257 the
// path, are at its start).
constexpr std::size_t kReplyTextRoom = 1024;
// The most a whole reply may take, all its lines counted. A longer one
// (a server that never stops talking) is given up as overlong.
constexpr std::size_t kReplyMaxBytes = 64 * 1024;

class ReplyFramer {
 public:
  // Takes bytes up to the end of the next reply (or up to the point where
  // it grows past kReplyMaxBytes) and returns how many it took; the caller
  // feeds the rest after it has taken the reply. Bytes of a reply given up
  // earlier (overlong or abandoned) are taken and dropped up to its end.
  std::size_t Feed(const char* data, std::size_t length);

  // Whether a reply is complete (or was given up as overlong) and waits to
  // be taken. While one waits, Feed takes nothing.
  bool HasReply() const { return done_; }
  // Whether the waiting reply grew past kReplyMaxBytes; its text is then
  // only its start, and the rest of it is dropped as it comes.
  bool Overlong() const { return overlong_; }
  // The waiting reply's text, zero-terminated (a zero byte inside it ends
  // the text there for C readers). Valid until Take.
  const char* Text() const { return text_; }
  std::size_t TextLength() const { return text_length_; }
  // Lets the framer go on to the next reply.
  void Take();

  // Whether part of a reply has come and its end has not.
  bool InReply() const { return !done_ && total_ > 0 && !skipping_; }
  // Gives up a reply that has begun: its remaining lines are dropped as
  // they come. No-op when none has begun.
  void Abandon();

  // Whether the reply has a line under way that has not ended (no LF yet)
  // and that would end the reply if it ended now.
  bool Dangling() const;
  // Ends the reply at the line under way, for a server that went quiet
  // without ending its last line; true when that made a reply ready.
  bool Finish();

  // The whole reply so far, every line as it came, up to kReplyMaxBytes.
  // Valid until Take.
  const char* Whole() const { return whole_; }
  std::size_t WholeLength() const { return whole_length_; }

 private:
  void Append(char c);

  char text_[kReplyTextRoom] = {};
  std::size_t text_length_ = 0;
  char whole_[kReplyMaxBytes + 1] = {};
  std::size_t whole_length_ = 0;
  std::size_t total_ = 0;  // bytes of the reply so far
  // The current line: how far into it, and its first four bytes.
  std::size_t column_ = 0;
  char head_[4] = {};
  // The first line's three digits when it opened a "ddd-" block.
  char code_[3] = {};
  bool first_line_ = true;
  bool done_ = false;
  bool overlong_ = false;
  // Dropping the rest of a reply that was given up; first_line_ and code_
  // still tell where it ends.
  bool skipping_ = false;
};

}  // namespace qm::ftp

#endif  // QM_FTP_REPLY_H_
