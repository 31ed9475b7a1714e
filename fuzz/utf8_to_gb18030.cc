// UTF_8ToGB18030 over any bytes a host passes (up to their first zero): UTF-8
// of every kind, the original library's three-byte forms and broken
// sequences alike; the first byte of the input chooses what invalid input
// gives and how much room the output has.
// Properties: the size query gives the length a buffer of that plus 1
// receives; any smaller buffer is refused and nothing is written past it;
// refusal happens exactly when the input is not RFC 3629 UTF-8 (checked
// apart from the library's decoder); the result is at most twice the input
// (four times when replacing); ASCII is copied; the output comes back
// through GB18030ToUTF_8 as the input, or as standard UTF-8 that converts
// to the same GB18030 when something was replaced.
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
  bool standard = qmfuzz::IsStandardUtf8(text);

  qmfuzz::ExactCopy exact(text);
  int needed = UTF_8ToGB18030(nullptr, 0, exact.get(), on_invalid);
  int replaced = UTF_8ToGB18030(nullptr, 0, exact.get(), QM_TEXT_REPLACE_INVALID);
  FUZZ_CHECK(replaced >= 0 && static_cast<std::size_t>(replaced) <= 4 * text.size());
  FUZZ_CHECK((UTF_8ToGB18030(nullptr, 0, exact.get(), QM_TEXT_REFUSE_INVALID) >= 0) == standard);
  if (needed < 0) {
    FUZZ_CHECK(needed == QM_TEXT_ERR_INVALID_INPUT && !standard);
    FUZZ_CHECK(qmfuzz::CallGuarded(UTF_8ToGB18030, text, replaced + 1, on_invalid).result ==
               needed);
    return 0;
  }
  if (standard)
    FUZZ_CHECK(needed == replaced && static_cast<std::size_t>(needed) <= 2 * text.size());

  qmfuzz::Outcome whole = qmfuzz::CallGuarded(UTF_8ToGB18030, text, needed + 1, on_invalid);
  FUZZ_CHECK(whole.result == needed);
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) FUZZ_CHECK(whole.text == text);

  std::size_t short_room =
      static_cast<std::size_t>(choice >> 1) % static_cast<std::size_t>(needed + 1);
  FUZZ_CHECK(qmfuzz::CallGuarded(UTF_8ToGB18030, text, short_room, on_invalid).result ==
             QM_TEXT_ERR_OUTPUT_TOO_SMALL);

  int back_needed = GB18030ToUTF_8(nullptr, 0, whole.text.c_str(), QM_TEXT_REFUSE_INVALID);
  FUZZ_CHECK(back_needed >= 0);
  qmfuzz::Outcome back =
      qmfuzz::CallGuarded(GB18030ToUTF_8, whole.text, back_needed + 1, QM_TEXT_REFUSE_INVALID);
  FUZZ_CHECK(qmfuzz::IsStandardUtf8(back.text));
  if (standard) FUZZ_CHECK(back.text == text);
  qmfuzz::Outcome again =
      qmfuzz::CallGuarded(UTF_8ToGB18030, back.text, whole.text.size() + 1, QM_TEXT_REFUSE_INVALID);
  FUZZ_CHECK(again.text == whole.text);
  return 0;
}
