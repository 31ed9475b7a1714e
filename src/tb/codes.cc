#include "tb/codes.h"

#include "frame/code_text.h"
#include "frame/export.h"

namespace qm::tb {
namespace {

// The longest text is 32 bytes, so 33 bytes of room always hold one.
// The GB2312 texts, generated from api/codes.tsv.
constexpr qm::CodeText kTexts[] = {
#include "tb/code_texts.inc"
};

}  // namespace

const char* CodeText(int code) { return FindCodeText(kTexts, code); }

void FormatCodeText(int code, char* out) { WriteCodeText(CodeText(code), code, out); }

}  // namespace qm::tb

extern "C" QM_API int QM_CALL TB_GetErrMsg(int code, char* text) {
  return qm::Guarded<int>(1, [&] {
    qm::tb::FormatCodeText(code, text);
    return 1;
  });
}
