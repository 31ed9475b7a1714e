// GB18030ToUTF_8 over any bytes a host passes (up to their first zero), the
// first byte of the input choosing what invalid input gives and how much
// room the output has.
// Properties: the size query gives the length a buffer of that plus 1
// receives; any smaller buffer is refused and nothing is written past it;
// the result is at most twice the input (three times when replacing); the
// output is standard UTF-8; ASCII is copied; a refusal happens only where a
// replacement happens; an input taken whole comes back through
// UTF_8ToGB18030 byte for byte.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "gb18030_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  qmfuzz::Input input(data, size);
  std::uint8_t choice = input.Byte();
  std::string text = qmfuzz::AsText(input.Rest());
  int on_invalid = choice & 1 ? QM_TEXT_REPLACE_INVALID : QM_TEXT_REFUSE_INVALID;

  qmfuzz::ExactCopy exact(text);
  int needed = GB18030ToUTF_8(nullptr, 0, exact.get(), on_invalid);
  int replaced = GB18030ToUTF_8(nullptr, 0, exact.get(), QM_TEXT_REPLACE_INVALID);
  FUZZ_CHECK(replaced >= 0 && static_cast<std::size_t>(replaced) <= 3 * text.size());
  if (needed < 0) {
    FUZZ_CHECK(needed == QM_TEXT_ERR_INVALID_INPUT && on_invalid == QM_TEXT_REFUSE_INVALID);
    FUZZ_CHECK(qmfuzz::CallGuarded(GB18030ToUTF_8, text, replaced + 1, on_invalid).result ==
               needed);
    return 0;
  }
  if (on_invalid == QM_TEXT_REFUSE_INVALID) {
    FUZZ_CHECK(needed == replaced && static_cast<std::size_t>(needed) <= 2 * text.size());
  }

  qmfuzz::Outcome whole = qmfuzz::CallGuarded(GB18030ToUTF_8, text, needed + 1, on_invalid);
  FUZZ_CHECK(whole.result == needed);
  FUZZ_CHECK(qmfuzz::IsStandardUtf8(whole.text));
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) FUZZ_CHECK(whole.text == text);

  std::size_t short_room =
      static_cast<std::size_t>(choice >> 1) % static_cast<std::size_t>(needed + 1);
  FUZZ_CHECK(qmfuzz::CallGuarded(GB18030ToUTF_8, text, short_room, on_invalid).result ==
             QM_TEXT_ERR_OUTPUT_TOO_SMALL);

  // Valid input (refusal mode succeeded) comes back as it was; replaced
  // input comes back as valid GB18030 that reads as the same UTF-8.
  int back_needed = UTF_8ToGB18030(nullptr, 0, whole.text.c_str(), QM_TEXT_REFUSE_INVALID);
  FUZZ_CHECK(back_needed >= 0);
  qmfuzz::Outcome back =
      qmfuzz::CallGuarded(UTF_8ToGB18030, whole.text, back_needed + 1, QM_TEXT_REFUSE_INVALID);
  FUZZ_CHECK(back.result == back_needed);
  if (on_invalid == QM_TEXT_REFUSE_INVALID) FUZZ_CHECK(back.text == text);
  qmfuzz::Outcome again =
      qmfuzz::CallGuarded(GB18030ToUTF_8, back.text, whole.text.size() + 1, QM_TEXT_REFUSE_INVALID);
  FUZZ_CHECK(again.text == whole.text);
  return 0;
}
