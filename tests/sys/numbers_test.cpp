/*
 * Checks two text parsers against tables of accepted and refused input, and a progress throttle
 * against made-up times.
 */
#include "sys/numbers.h"

#include <gtest/gtest.h>

#include "download/progress_throttle.h"

namespace orvod {
namespace {

TEST(ParseInt, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  };
  // The int64 limits stand next to the first values beyond them, so an overflow has to be an error
  // and not a clamped value. Blanks around the number and text behind it are passed over: "42abc"
  // gives 42.
  const Case cases[] = {
      {" 7 ", true, 7},
      {"-3", true, -3},
      {"+12", true, 12},
      {"42abc", true, 42},
      {"\t1024\r\n", true, 1024},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"*", false, 0},
  };
  for (const auto& c : cases) {
    auto got = parseInt(c.text);
    EXPECT_EQ(got.ok(), c.ok) << '"' << c.text << '"';
    // got is dereferenced just when it holds a value.
    if (c.ok && got.ok()) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
    EXPECT_EQ(parseInt(c.text).ok(), c.ok) << c.text;
  }
}

TEST(DecodeHexBytes, Table) {
  auto ok = decodeHexBytes("  0aFF  ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::uint8_t>{0x0A, 0xFF}));

  auto empty = decodeHexBytes("   ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty hex string");

  // In turn: an odd count of digits, bad digits, and a blank between pairs.
  for (const char* bad : {"abc", "0g", "zz", "0a 0b"}) {
    EXPECT_FALSE(decodeHexBytes(bad).ok()) << bad;
  }
}

TEST(ShouldEmitProgress, AtMostOncePerSecond) {
  auto start = ProgressClock::now();
  auto last = start;
  EXPECT_FALSE(shouldEmitProgress(last, start + std::chrono::milliseconds(999)));
  EXPECT_TRUE(shouldEmitProgress(last, start + std::chrono::seconds(1)));
  // last moves forward when a call returns true. From 1 s on, 1500 ms is 500 ms later and refused,
  // while 3 s is 2 s later and allowed.
  EXPECT_EQ(last, start + std::chrono::seconds(1));
  EXPECT_FALSE(shouldEmitProgress(last, start + std::chrono::milliseconds(1500)));
  EXPECT_TRUE(shouldEmitProgress(last, start + std::chrono::seconds(3)));
  // With the real clock: two calls right after the loop starts give nothing.
  auto now = ProgressClock::now();
  EXPECT_FALSE(shouldEmitProgress(now));
  EXPECT_FALSE(shouldEmitProgress(now));
}

}  // namespace
}  // namespace orvod
