// A digest of how the GB2312 rows of the code page (lead bytes A1-F7, trail
// bytes A1-FE) convert to UTF-8, so that both systems check the same bytes
// against one reference.
#ifndef QM_TESTS_SUPPORT_TEXT_DIGEST_H_
#define QM_TESTS_SUPPORT_TEXT_DIGEST_H_

#include <cstdint>
#include <string>

namespace qmtest {

class TextDigest {
 public:
  // One character: its two code-page bytes and its UTF-8 bytes.
  void Add(const std::string& gb2312, const std::string& utf8) {
    for (const std::string* s : {&gb2312, &utf8}) {
      for (unsigned char c : *s) {
        hash_ ^= c;
        hash_ *= 1099511628211ULL;
      }
    }
    ++count_;
  }
  std::uint64_t value() const { return hash_; }
  int count() const { return count_; }

 private:
  std::uint64_t hash_ = 14695981039346656037ULL;
  int count_ = 0;
};

// The reference: glibc's CP936 and Windows' code page 936 agree on every
// character of these rows (tests/unit/text_reference_test.cc derives these
// values from glibc's tables directly).
constexpr int kGb2312RowsCharacters = 7478;
constexpr std::uint64_t kGb2312RowsDigest = 0x153118ADDD4932C8ULL;

// Every double-byte cell of code page 936 (lead 81-FE, trail 40-FE but 7F),
// as the DLL converts it under wine with the code page of the system.
constexpr std::uint64_t kAllCellsDigest = 0x9A44BF5816A54D07ULL;

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_TEXT_DIGEST_H_
