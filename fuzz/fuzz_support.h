// What the fuzz targets share: a failed property aborts with its place, so
// that libFuzzer (or the replay driver) reports the input as a crash; input
// is taken apart byte by byte; output buffers have exactly the room a host
// would give, followed by guard bytes that must stay as they were.
#ifndef QM_FUZZ_FUZZ_SUPPORT_H_
#define QM_FUZZ_FUZZ_SUPPORT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// A property that does not hold: the input is a finding.
#define FUZZ_CHECK(condition)                                                                      \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

namespace qmfuzz {

// Reads the fuzz input from the front: sizes and choices first, the rest
// as the text or datagram under test.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() {
    if (pos_ >= size_) return 0;
    return data_[pos_++];
  }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::string Rest() { return Bytes(size_ - pos_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A copy of bytes in an allocation of exactly their size (and a terminator
// when asked), so that AddressSanitizer sees any read past them.
class ExactCopy {
 public:
  ExactCopy(const void* bytes, std::size_t size, bool terminated)
      : size_(size), bytes_(new char[size + (terminated ? 1 : 0)]) {
    if (size > 0) std::memcpy(bytes_.get(), bytes, size);
    if (terminated) bytes_[size] = '\0';
  }
  explicit ExactCopy(const std::string& text) : ExactCopy(text.data(), text.size(), true) {}
  const char* get() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// An output buffer of `room` bytes with guard bytes after it. Every byte
// starts as a known filler, so that the target can also tell whether a
// call left the buffer untouched.
class GuardedBuffer {
 public:
  static constexpr std::size_t kGuard = 32;
  static constexpr char kFill = '\x5A';

  explicit GuardedBuffer(std::size_t room) : room_(room), bytes_(new char[room + kGuard]) {
    std::memset(bytes_.get(), kFill, room + kGuard);
  }
  char* get() { return bytes_.get(); }
  const char* get() const { return bytes_.get(); }
  std::size_t room() const { return room_; }

  bool GuardIntact() const {
    for (std::size_t i = room_; i < room_ + kGuard; ++i) {
      if (bytes_[i] != kFill) return false;
    }
    return true;
  }
  bool Untouched() const {
    for (std::size_t i = 0; i < room_ + kGuard; ++i) {
      if (bytes_[i] != kFill) return false;
    }
    return true;
  }
  // The text written, up to its terminator within the room; the whole room
  // when no terminator is there.
  std::size_t TextLength() const {
    const void* zero = std::memchr(bytes_.get(), 0, room_);
    return zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes_.get()) : room_;
  }

 private:
  std::size_t room_;
  std::unique_ptr<char[]> bytes_;
};

// The text a host would pass: the bytes up to the first zero byte.
inline std::string AsText(const std::string& bytes) { return std::string(bytes.c_str()); }

}  // namespace qmfuzz

#endif  // QM_FUZZ_FUZZ_SUPPORT_H_
