#include "ftp/reply.h"

namespace qm::ftp {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ThreeDigits(const char* p) { return IsDigit(p[0]) && IsDigit(p[1]) && IsDigit(p[2]); }

}  // namespace

void ReplyFramer::Append(char c) {
  if (whole_length_ < kReplyMaxBytes) {
    whole_[whole_length_++] = c;
    whole_[whole_length_] = '\0';
  }
  if (text_length_ + 1 < kReplyTextRoom) {
    text_[text_length_++] = c;
    text_[text_length_] = '\0';
  }
}

std::size_t ReplyFramer::Feed(const char* data, std::size_t length) {
  std::size_t i = 0;
  while (i < length && !done_) {
    char c = data[i++];
    if (!skipping_) {
      ++total_;
      Append(c);
    }
    bool ended = false;
    if (c != '\n') {
      if (column_ < sizeof head_) head_[column_] = c;
      ++column_;
    } else if (first_line_) {
      const bool multiline = column_ >= 4 && ThreeDigits(head_) && head_[3] == '-';
      if (multiline) {
        for (int k = 0; k < 3; ++k) code_[k] = head_[k];
      }
      first_line_ = false;
      ended = !multiline;
      column_ = 0;
    } else {
      // The closing line: the block's code, then a blank or the line's end.
      bool same_code =
          column_ >= 3 && head_[0] == code_[0] && head_[1] == code_[1] && head_[2] == code_[2];
      ended = same_code && (column_ == 3 || head_[3] == ' ' || (column_ == 4 && head_[3] == '\r'));
      column_ = 0;
    }
    if (!ended) {
      if (!skipping_ && total_ >= kReplyMaxBytes) {
        // Given up before its end: the rest is dropped once it is taken.
        done_ = true;
        overlong_ = true;
      }
      continue;
    }
    if (skipping_) {
      // The end of a reply that was given up: start afresh.
      skipping_ = false;
      first_line_ = true;
      continue;
    }
    done_ = true;
  }
  return i;
}

void ReplyFramer::Take() {
  if (!done_) return;
  // An overlong reply goes on until its own end, which is dropped.
  skipping_ = overlong_;
  if (!skipping_) {
    first_line_ = true;
    column_ = 0;
  }
  done_ = false;
  overlong_ = false;
  total_ = 0;
  text_length_ = 0;
  text_[0] = '\0';
  whole_length_ = 0;
  whole_[0] = '\0';
}

void ReplyFramer::Abandon() {
  if (!InReply()) return;
  skipping_ = true;
  total_ = 0;
  text_length_ = 0;
  text_[0] = '\0';
  whole_length_ = 0;
  whole_[0] = '\0';
}

bool ReplyFramer::Dangling() const {
  if (!InReply() || column_ == 0) return false;
  if (first_line_) return true;
  // Inside a block: only a line that begins as its closing line does.
  return column_ >= 3 && head_[0] == code_[0] && head_[1] == code_[1] && head_[2] == code_[2] &&
         (column_ == 3 || head_[3] == ' ' || head_[3] == '\r');
}

bool ReplyFramer::Finish() {
  if (!Dangling()) return false;
  first_line_ = false;
  column_ = 0;
  done_ = true;
  return true;
}

}  // namespace qm::ftp
