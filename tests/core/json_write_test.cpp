#include "core/json_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvod {
namespace {

struct EscapeCase {
  const char* name;
  // A std::string rather than a char pointer, because one case contains a NUL byte and is built
  // with an explicit length of 3.
  std::string in;
  std::string want;  // without the surrounding quotes
};

TEST(JsonWrite, StringEscapingTable) {
  const EscapeCase cases[] = {
      {"plain ascii", "hello", "hello"},
      {"html characters", "<a href=\"x\">&</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"},
      {"backslash and quote", "a\\b\"c", "a\\\\b\\\"c"},
      {"short control escapes", "\n\r\t", "\\n\\r\\t"},
      {"other controls as \\u00XX", std::string("\x01\x1f\x00", 3), "\\u0001\\u001f\\u0000"},
      {"cyrillic stays raw", "Отменено", "Отменено"},
      {"four-byte sequence stays raw", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"line and paragraph separators", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
      {"other E2 80 sequences stay raw", "\xE2\x80\xA6", "\xE2\x80\xA6"},
      {"lone invalid byte", "a\xFFz", "a\\ufffdz"},
      {"truncated sequence: one per byte", "\xE2\x82", "\\ufffd\\ufffd"},
      {"overlong encoding", "\xC0\xAF", "\\ufffd\\ufffd"},
      {"utf-8 encoded surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"continuation byte alone", "\x80", "\\ufffd"},
      {"DEL is not escaped", "\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"") << c.name;
  }
}

TEST(JsonWrite, KeepsInsertionOrderAndCompactForm) {
  // The ordered variant is needed here: plain nlohmann::json sorts its keys and would put "a"
  // before "z".
  nlohmann::ordered_json v;
  v["z"] = 1;
  // A braced list made up of key and value pairs becomes an object, while the list below, whose
  // elements are not pairs, becomes an array.
  v["a"] = {{"k", true}, {"n", nullptr}};
  v["list"] = {-5, "x<"};
  v["big"] = INT64_MIN;
  EXPECT_EQ(toJson(v),
            R"({"z":1,"a":{"k":true,"n":null},"list":[-5,"x\u003c"],"big":-9223372036854775808})");
}

}  // namespace
}  // namespace orvod
