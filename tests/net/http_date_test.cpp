// HTTP dates in their three forms, and the texts that are none.
#include "net/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvod::net {
namespace {

TEST(HttpDateTest, ThreeFormsGiveTheSameInstant) {
  constexpr std::int64_t kNov6th1994 = 784111777;  // 1994-11-06 08:49:37 UTC
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6th1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6th1994},
      {"Sun Nov  6 08:49:37 1994", kNov6th1994},
      {"Sun Nov 06 08:49:37 1994", kNov6th1994},
      {"  sun, 06 NOV 1994 08:49:37 gmt ", kNov6th1994},  // names in any case, blanks around
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},    // leap day
      {"Fri, 31 Dec 2100 12:00:00 GMT", 4133937600},    // past 2038
      {"Tuesday, 01-Jan-30 00:00:00 GMT", 1893456000},  // two-digit years below 70: 20xx
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      // Not dates.
      {"", std::nullopt},
      {"120", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},      // no zone
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},  // another zone
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},  // one-digit day
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},   // two-digit year in the first form
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 2023 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace orvod::net
