// The free space of the file system that holds a path, also one not made yet.
#include "sys/free_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "support/temp_dir.h"

namespace orvod {
namespace {

TEST(FreeSpaceTest, MissingPathsAskTheirNearestExistingDirectory) {
  test::TempDir dir;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  const std::uint64_t blockSize = vfs.f_frsize;

  for (const auto& path : {dir.path(), dir / "not/made/yet", dir / "not/made/yet/"}) {
    auto got = freeDiskSpace(path);
    ASSERT_TRUE(got.ok()) << path << ": " << got.error().message();
    EXPECT_GT(*got, 0u);
    EXPECT_EQ(*got % blockSize, 0u);  // whole blocks a process may use
  }

  // Only a missing path is looked up higher: a file in the way is an error.
  test::writeFile(dir / "file", "x");
  auto blocked = freeDiskSpace(dir / "file/below");
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().message().find("statvfs"), std::string::npos);
}

}  // namespace
}  // namespace orvod
