#include <gtest/gtest.h>

#include <string>

#include "core/json_read.h"
#include "core/strings.h"

namespace orvod {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLimitsTest, BracketsAreCountedOutsideStringsInTheFirstValueOnly) {
  constexpr JsonLimits limits{1000, 3, 10};
  struct Case {
    std::string text;
    std::string error;  // empty: within the limits
  };
  const Case cases[] = {
      {nested(3), ""},
      {nested(4), "JSON nested deeper than 3 levels"},
      {"  \n{\"a\":{\"b\":[[1]]}}", "JSON nested deeper than 3 levels"},
      {"\xEF\xBB\xBF" + nested(4), "JSON nested deeper than 3 levels"},  // the parser skips a BOM
      {"[\"[[[[\", \"\\\"[[[[\", \"\\\\\", [[]]]", ""},  // brackets and escapes inside strings
      {"[\"\\\\\"" + nested(3) + "]",
       "JSON nested deeper than 3 levels"},  // an escaped backslash ends no string
      {"[] " + nested(50), ""},              // what follows the first value is not read
      {"1 " + nested(50), ""},               // nor what follows a scalar
      {"\"" + nested(50), ""},               // an open string: the parser's to report
      {"[1,2,3,4,5,6,7,8,9,10]", ""},        // ten tokens: "[" and nine ","
      {"[1,2,3,4,5,6,7,8,9,10,11]", "JSON document holds more than 10 values"},
      {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6}",
       "JSON document holds more than 10 values"},
      {std::string(1001, ' '), "JSON document of 1001 bytes exceeds the limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    Error err = checkJsonLimits(c.text, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.text << ": " << err.message();
    } else {
      EXPECT_TRUE(err.is(ErrorKind::Limit)) << c.text;
      EXPECT_EQ(err.message(), c.error) << c.text;
    }
  }
}

TEST(ClipTextTest, CutsAtCharacterBoundariesWithAMarker) {
  EXPECT_EQ(clipText("short", 10), "short");
  EXPECT_EQ(clipText(std::string(10, 'a'), 10), std::string(10, 'a'));
  EXPECT_EQ(clipText(std::string(25, 'a'), 10), std::string(10, 'a') + "... (15 more bytes)");
  // "ж" is two bytes: a cut inside it moves before it.
  EXPECT_EQ(clipText("aaaж" + std::string(10, 'b'), 4), "aaa... (12 more bytes)");
  EXPECT_EQ(clipText(std::string(1 << 20, 'x')).size(), kQuotedTextLimit + 24);
}

}  // namespace
}  // namespace orvod
