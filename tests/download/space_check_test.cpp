// The free-space check: margin, message, the figure tests can play, and how a
// full disk is named to the player.
#include "download/space_check.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvod {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

// A GB is 10^9 bytes here. 100 MiB with margin is 126,877,696 bytes, shown as 0.13; one byte less
// free is shown as 0.12, since the free figure is cut rather than rounded, so the two sides never
// look equal in this case. A free figure equal to the need with margin still fits.
TEST(SpaceCheckTest, ShortfallStatesBothSizesInGb) {
  struct Case {
    std::int64_t need;
    std::uint64_t free;
    std::string message;  // empty: fits
  } cases[] = {
      {0, 0, ""},  // nothing to write
      {-5, 0, ""},
      // 16 MiB plus 5% on top of the need.
      {100 * kMiB, 100 * kMiB + 16 * kMiB + 5 * kMiB, ""},
      {100 * kMiB, 100 * kMiB + 16 * kMiB + 5 * kMiB - 1,
       "Not enough disk space: 0.13 GB needed, 0.12 GB free on /base"},
      {20'000'000'000, 5'000'000'000,
       "Not enough disk space: 21.02 GB needed, 5.00 GB free on /base"},
      {1, 0, "Not enough disk space: 0.02 GB needed, 0.00 GB free on /base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.need);
    const Error err = spaceShortfall(c.need, c.free, "/base");
    if (c.message.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.is(ErrorKind::DiskFull));
      EXPECT_EQ(err.message(), c.message);
    }
  }
  EXPECT_EQ(withSpaceMargin(100 * kMiB), 121 * kMiB);
  EXPECT_EQ(withSpaceMargin(INT64_MAX), INT64_MAX);  // saturates
}

TEST(SpaceCheckTest, TheFileSystemOrThePlayedFigureDecides) {
  test::TempDir dir;
  test::ScopedEnv env;
  // A figure inherited from the environment would otherwise decide the next two checks.
  env.unset("ORVOD_TEST_FREE_BYTES");
  // The directory is not created here, so the check has to work for a path that does not exist
  // yet; the message still names that path.
  EXPECT_TRUE(checkFreeSpace(dir / "downloads", 1).ok());
  const Error huge = checkFreeSpace(dir / "downloads", INT64_MAX / 2);
  EXPECT_TRUE(huge.is(ErrorKind::DiskFull)) << huge.message();
  EXPECT_NE(huge.message().find("free on " + (dir / "downloads").string()), std::string::npos);

  // With margin, 30 MiB becomes 47.5 and fits into 50, while 40 MiB becomes 58 and does not.
  env.set("ORVOD_TEST_FREE_BYTES", std::to_string(50 * kMiB));
  EXPECT_TRUE(checkFreeSpace(dir.path(), 30 * kMiB).ok());
  EXPECT_TRUE(checkFreeSpace(dir.path(), 40 * kMiB).is(ErrorKind::DiskFull));
  EXPECT_TRUE(checkFreeSpace(dir.path(), 0).ok());   // size unknown: no check
  env.set("ORVOD_TEST_FREE_BYTES", "not a number");  // ignored
  // The real file system decides again, so the temporary directory needs about 58 MiB free.
  EXPECT_TRUE(checkFreeSpace(dir.path(), 40 * kMiB).ok());

  // An archive: what is still to come plus twice the whole as its files.
  EXPECT_EQ(archiveInstallBytes(30, 100), 230);
  EXPECT_EQ(archiveInstallBytes(0, 0), 0);
  // 1 MiB to come of 1 makes 3, or 19.15 with margin, which fits into 20; 1 of 2 makes 5, or
  // 21.25, which does not.
  env.set("ORVOD_TEST_FREE_BYTES", std::to_string(20 * kMiB));
  EXPECT_TRUE(archiveSpaceCheck(dir.path())(kMiB, kMiB).ok());
  EXPECT_TRUE(archiveSpaceCheck(dir.path())(kMiB, 2 * kMiB).is(ErrorKind::DiskFull));
}

TEST(SpaceCheckTest, FullDiskIsNamedOnceAndKeepsItsKind) {
  const Error full(ErrorKind::DiskFull, "database or disk is full");
  const Error named = nameDiskFull(full);
  EXPECT_EQ(named, Error(ErrorKind::DiskFull, "Not enough disk space: database or disk is full"));
  // The prefix is not added twice, whether it came from nameDiskFull or, as below, from
  // spaceShortfall.
  EXPECT_EQ(nameDiskFull(named), named);
  const Error checked = spaceShortfall(10 * kMiB, 0, "/b");
  EXPECT_EQ(nameDiskFull(checked), checked);
  // Success, a cancel and other I/O errors pass through unchanged, in both kind and message.
  for (const Error& other :
       {Error(), errAborted(), Error(ErrorKind::Io, "read x: Input/output error")}) {
    EXPECT_EQ(nameDiskFull(other), other);
  }
}

}  // namespace
}  // namespace orvod
