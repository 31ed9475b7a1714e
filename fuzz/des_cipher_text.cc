// Decrypt's reader of cipher texts, in its list form and its digit form,
// and the round trip through Encrypt, under keys of up to 7 bytes.
// Input: one byte whose low three bits give the key length, the key, then
// the text (up to its first zero byte, as a host passes it).
// Properties: Decrypt writes no more than the room a host gives it (the
// cipher bytes rounded up to 8, plus 1) and leaves the output untouched
// when it refuses; the cipher bytes a form carries are written back to a
// form that carries the same bytes, and to the same text when the form is
// the one Encrypt writes for them; Encrypt stays within its room (the text
// rounded up to 8, plus 3) and Decrypt gives its text back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/des_text.h"
#include "fuzz_support.h"

using qmfuzz::GuardedBuffer;

namespace {

std::size_t RoundUp8(std::size_t n) { return (n + 7) / 8 * 8; }

// The cipher bytes a text carries, counted as a host would count them from
// the form: all but the mark and the terminator in the digit form, what
// follows the two lists in the list form; negative when the lists run past
// the text.
long CipherBytes(const std::string& text) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (b(0) == 0xFF) return static_cast<long>(text.size()) - 2;
  return static_cast<long>(text.size()) - (b(0) + b(1));
}

void CheckDecrypt(const std::string& text, const qmfuzz::ExactCopy& key) {
  qmfuzz::ExactCopy cipher_text(text);
  long n = text.size() > 3 ? CipherBytes(text) : 0;
  std::size_t room = n > 0 ? RoundUp8(static_cast<std::size_t>(n)) + 1 : 1;
  GuardedBuffer out(room);
  bool ok = qm::des::DecryptText(cipher_text.get(), out.get(), key.get());
  FUZZ_CHECK(out.GuardIntact());
  if (text.empty()) {
    FUZZ_CHECK(ok && out.get()[0] == '\0');
  } else if (!ok) {
    FUZZ_CHECK(out.Untouched());
  } else {
    FUZZ_CHECK(text.size() > 3 && n > 0 && static_cast<std::size_t>(n) <= qm::des::kMaxCipherBytes);
    FUZZ_CHECK(out.get()[room - 1] == '\0');
  }
}

void CheckForms(const std::string& text) {
  if (text.size() <= 3 || text.size() > qm::des::kMaxCipherText) return;
  std::unique_ptr<std::uint8_t[]> cipher(new std::uint8_t[qm::des::kMaxCipherBytes + 1]);
  std::size_t n = qm::des::ReadTextForm(text.c_str(), text.size(), cipher.get());
  FUZZ_CHECK(n <= qm::des::kMaxCipherBytes);
  // Encrypt writes whole blocks of a text of up to 1016 bytes.
  if (n == 0 || n % 8 != 0 || n > qm::des::kMaxPlainText) return;
  std::unique_ptr<char[]> form(new char[n + 3]);
  std::size_t written = qm::des::WriteTextForm(cipher.get(), n, form.get());
  FUZZ_CHECK(written == n + 2 && form[written] == '\0' && std::strlen(form.get()) == written);
  std::unique_ptr<std::uint8_t[]> back(new std::uint8_t[qm::des::kMaxCipherBytes + 1]);
  FUZZ_CHECK(qm::des::ReadTextForm(form.get(), written, back.get()) == n);
  FUZZ_CHECK(std::memcmp(back.get(), cipher.get(), n) == 0);

  bool has_zero = std::memchr(cipher.get(), 0, n) != nullptr;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  bool canonical = (b(0) == 0xFF && has_zero) || (b(0) == 1 && b(1) == 1);
  if (canonical) FUZZ_CHECK(std::string(form.get(), written) == text);
}

void CheckRoundTrip(std::string plain, const qmfuzz::ExactCopy& key) {
  if (plain.size() > qm::des::kMaxPlainText) plain.resize(qm::des::kMaxPlainText);
  if (plain.empty()) return;
  qmfuzz::ExactCopy plain_text(plain);
  std::size_t n = RoundUp8(plain.size());
  GuardedBuffer cipher_text(n + 3);
  FUZZ_CHECK(qm::des::EncryptText(plain_text.get(), cipher_text.get(), key.get()));
  FUZZ_CHECK(cipher_text.GuardIntact());
  FUZZ_CHECK(cipher_text.TextLength() == n + 2);

  GuardedBuffer back(n + 1);
  FUZZ_CHECK(qm::des::DecryptText(cipher_text.get(), back.get(), key.get()));
  FUZZ_CHECK(back.GuardIntact());
  FUZZ_CHECK(std::string(back.get()) == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  qmfuzz::Input input(data, size);
  std::size_t key_length = input.Byte() & 7;
  qmfuzz::ExactCopy key(qmfuzz::AsText(input.Bytes(key_length)));
  std::string text = qmfuzz::AsText(input.Rest());

  CheckDecrypt(text, key);
  CheckForms(text);
  CheckRoundTrip(text, key);
  return 0;
}
