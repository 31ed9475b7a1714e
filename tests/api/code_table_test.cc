// The code table (api/codes.tsv) against the library: every row of a family
// with a text function has exactly the text that function writes, and every
// code the library has a text for has a row. The rows reach this test through
// tests/api/code_texts.inc, which api/generate.py writes from the table, with
// the texts converted to GB2312 by the generator (not by the library).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/api.h"

namespace {

using TextFunction = int(QM_CALL*)(int, char*);

struct Row {
  std::string function;
  int code;
  std::string text;  // GB2312; empty when the code has no text
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
#define QM_CODE_TEXT(function, code, text) {#function, code, text},
#include "api/code_texts.inc"
#undef QM_CODE_TEXT
  };
  return rows;
}

struct Function {
  const char* name;
  TextFunction call;
  int room;  // the buffer the function documents
};

std::vector<Function> Functions() {
  const qmtest::Api& api = qmtest::LoadedApi();
  return {{"TB_GetErrMsg", api.TB_GetErrMsg, 33},
          {"TCP_GetErrMsg", api.TCP_GetErrMsg, 20},
          {"FTP_GetErrMsg", api.FTP_GetErrMsg, 51}};
}

// What the function writes for `code`, checked to stay within its room.
std::string TextOf(const Function& f, int code) {
  char buffer[256];
  std::memset(buffer, 0x7E, sizeof buffer);
  EXPECT_EQ(f.call(code, buffer), 1) << f.name << " " << code;
  const void* end = std::memchr(buffer, '\0', sizeof buffer);
  if (end == nullptr) {
    ADD_FAILURE() << f.name << " " << code << ": no terminator";
    return std::string();
  }
  std::size_t length = static_cast<const char*>(end) - buffer;
  EXPECT_LT(length, static_cast<std::size_t>(f.room)) << f.name << " " << code;
  return std::string(buffer, length);
}

TEST(CodeTable, EveryRowHasTheTextTheLibraryWrites) {
  std::map<std::string, int> rows_of;
  for (const Function& f : Functions()) {
    ASSERT_NE(f.call, nullptr) << f.name;
    for (const Row& row : Rows()) {
      if (row.function != f.name) continue;
      ++rows_of[f.name];
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(row.code));
      // A code without a text comes back as its decimal number.
      std::string expected = row.text.empty() ? std::to_string(row.code) : row.text;
      EXPECT_EQ(TextOf(f, row.code), expected);
    }
  }
  // A table that lost a family would pass the loop above vacuously.
  for (const Function& f : Functions()) EXPECT_GT(rows_of[f.name], 10) << f.name;
}

TEST(CodeTable, EveryTextOfTheLibraryHasARow) {
  // Codes far beyond any family's range are scanned too: a text added
  // anywhere must reach the table.
  std::vector<int> codes;
  for (int code = -100000; code <= 100000; ++code) codes.push_back(code);
  for (int code : {INT_MIN, INT_MIN + 1, INT_MAX}) codes.push_back(code);
  for (const Function& f : Functions()) {
    ASSERT_NE(f.call, nullptr) << f.name;
    std::map<int, std::string> texts;
    for (const Row& row : Rows()) {
      if (row.function == f.name) texts[row.code] = row.text;
    }
    int with_text = 0;
    for (int code : codes) {
      std::string written = TextOf(f, code);
      if (written == std::to_string(code)) continue;
      ++with_text;
      auto it = texts.find(code);
      ASSERT_TRUE(it != texts.end())
          << f.name << " has a text for " << code << " that api/codes.tsv does not list";
      EXPECT_FALSE(it->second.empty()) << f.name << " " << code;
    }
    EXPECT_GT(with_text, 10) << f.name;
  }
}

}  // namespace
