/*
 * Finds a code's text in a constant table and hands it to the host through an exported C function.
 */
#include "ftp/messages.h"

#include "frame/code_text.h"
#include "frame/export.h"

namespace qm::ftp {
namespace {

// The GB2312 texts, generated from api/codes.tsv.
constexpr qm::CodeText kMessages[] = {
#include "ftp/code_texts.inc"
};

}  // namespace

const char* MessageText(int code) { return FindCodeText(kMessages, code); }

void ErrorText(int code, char* out) { WriteCodeText(MessageText(code), code, out); }

}  // namespace qm::ftp

extern "C" {

QM_API int QM_CALL FTP_GetErrMsg(int code, char* text) {
  return qm::Guarded<int>(1, [&] {
    qm::ftp::ErrorText(code, text);
    // The result is 1 for a code without a text too.
    return 1;
  });
}

}  // extern "C"
