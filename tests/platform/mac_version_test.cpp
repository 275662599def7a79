#include "platform/mac_version.h"

#include <gtest/gtest.h>

#include "platform_fixture.h"

namespace orvod::platform {
namespace {

TEST(MacVersionTest, MajorVersionAboveThirteen) {
  struct Case {
    const char* text;
    bool sonoma;
  };
  // The part before the first dot must be a number above 13. White space around the text is
  // accepted, while "14a" is not a number and counts as older.
  for (const Case& c : {Case{"14.0", true}, Case{"15.1.1\n", true}, Case{" 26.0 ", true},
                        Case{"13.6.4", false}, Case{"13", false}, Case{"", false},
                        Case{"x.1", false}, Case{"14a.1", false}, Case{"10.15.7", false}}) {
    EXPECT_EQ(productVersionIsSonomaOrNewer(c.text), c.sonoma) << c.text;
  }
  EXPECT_EQ(platformKey(true), "arm64_sonoma");
  EXPECT_EQ(platformKey(false), "arm64_ventura");
  // The platform's own key has to be the first candidate.
  EXPECT_EQ(bottleCandidates(true)[0], "arm64_sonoma");
  EXPECT_EQ(bottleCandidates(false)[0], "arm64_ventura");
}

class SwVersTest : public test::PlatformTest {};

TEST_F(SwVersTest, RunsTheCommandOnPath) {
  EXPECT_FALSE(isSonomaOrNewer());  // no sw_vers on this PATH
  fakeSwVers("14.2.1");
  EXPECT_TRUE(isSonomaOrNewer());
  fakeSwVers("13.6.4");
  EXPECT_FALSE(isSonomaOrNewer());
  fakeSwVers("");  // exits with 1
  EXPECT_FALSE(isSonomaOrNewer());
  // Only standard output is read.
  test::writeFile(binDir() / "sw_vers", "#!/bin/sh\necho 'warning: x' >&2\necho 15.0\n", 0755);
  EXPECT_TRUE(isSonomaOrNewer());
}

}  // namespace
}  // namespace orvod::platform
