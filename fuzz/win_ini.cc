// The text of a win.ini (Linux reads it itself), with the section and key
// asked for taken from the input too.
// Properties: a value found is a piece of one line of the text, with no
// blank at either end unless quotes kept it; the ASCII case of the names
// does not matter; a value written back as `key="value"` under its section
// reads the same.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/ini_text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A name that reads back the same after "[name]" or "name=": no line end,
// no brackets, '=' or quotes, no blank at either end, not empty.
bool Plain(const std::string& name) {
  if (name.empty() || IsBlank(name.front()) || IsBlank(name.back())) return false;
  for (char c : name) {
    if (c == '\n' || c == '[' || c == ']' || c == '=' || c == '"' || c == '\'') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmfuzz::Input in(data, size);
  std::string section = qmfuzz::AsText(in.Bytes(in.Byte() % 16));
  std::string key = qmfuzz::AsText(in.Bytes(in.Byte() % 16));
  std::string text = in.Rest();
  qmfuzz::ExactCopy copy(text.data(), text.size(), false);
  std::string_view view(copy.get(), text.size());

  std::string value = "untouched";
  bool found = qm::profile::FindIniValue(view, section.c_str(), key.c_str(), &value);
  if (!found) {
    FUZZ_CHECK(value == "untouched");
  } else {
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    FUZZ_CHECK(text.find(value) != std::string::npos);
    if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) {
      FUZZ_CHECK(text.find('"' + value + '"') != std::string::npos ||
                 text.find('\'' + value + '\'') != std::string::npos);
    }
  }

  std::string again;
  bool found_upper =
      qm::profile::FindIniValue(view, Upper(section).c_str(), Upper(key).c_str(), &again);
  FUZZ_CHECK(found_upper == found);
  if (found) FUZZ_CHECK(again == value);

  if (found && Plain(section) && Plain(key)) {
    std::string written = "[" + section + "]\r\n" + key + "=\"" + value + "\"\r\n";
    std::string read;
    FUZZ_CHECK(qm::profile::FindIniValue(written, section.c_str(), key.c_str(), &read));
    FUZZ_CHECK(read == value);
  }
  return 0;
}
