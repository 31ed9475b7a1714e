#include "tcp/codes.h"

#include "frame/code_text.h"
#include "frame/export.h"

namespace qm::tcp {
namespace {

// The GB2312 texts, generated from api/codes.tsv.
constexpr qm::CodeText kTexts[] = {
#include "tcp/code_texts.inc"
};

}  // namespace

// Negated socket errors have no entry, so -10060 is written as "-10060".
void CodeText(int code, char* text) { WriteCodeText(FindCodeText(kTexts, code), code, text); }

}  // namespace qm::tcp

// Returns 1 for a number as well as for a table text, so the result does not tell whether the code
// is known.
extern "C" QM_API int QM_CALL TCP_GetErrMsg(int code, char* text) {
  return qm::Guarded<int>(1, [&] {
    qm::tcp::CodeText(code, text);
    return 1;
  });
}
