// The materialization writer thread: order, modes, progress, and how a
// failure or a cancel stops it.
#include "content/file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "content_test_util.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Queued and waited-for files all land with their bytes and mode 0644, in
// nested directories; progress counts every file once.
TEST(FileWriter, WritesEveryFileAndCountsThem) {
  test::TempDir dir;
  std::vector<std::int64_t> reported;
  FileWriter writer((dir / "out").string(), 64, nullptr,
                    [&](std::int64_t n) { reported.push_back(n); });
  ASSERT_TRUE(writer.write("a.txt", bytesOf("alpha")).ok());
  const std::string big(1000, 'b');  // over the queue's budget on its own
  ASSERT_TRUE(writer.write("sub/dir/b.bin", bytesOf(big)).ok());
  const Bytes kept = bytesOf("kept by the caller");
  ASSERT_TRUE(writer.writeAndWait("sub/c.txt", kept).ok());
  ASSERT_TRUE(writer.write("empty", {}).ok());
  ASSERT_TRUE(writer.finish().ok());

  EXPECT_EQ(writer.written(), 4);
  EXPECT_EQ(reported, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(readText(dir / "out/a.txt"), "alpha");
  EXPECT_EQ(readText(dir / "out/sub/dir/b.bin"), big);
  EXPECT_EQ(readText(dir / "out/sub/c.txt"), "kept by the caller");
  EXPECT_TRUE(fs::exists(dir / "out/empty"));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "out/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A checkpoint that fails stops the writer: the failure comes back from the
// next write or from finish, and nothing queued after it is written. A
// large file asks the checkpoint between its slices too.
TEST(FileWriter, FailingCheckpointStopsTheWriter) {
  struct Case {
    const char* name;
    int failAt;  // the checkpoint call that fails
    std::vector<std::size_t> sizes;
    int expectWritten;
  };
  const std::vector<Case> cases = {
      {"before the third file", 3, {10, 10, 10, 10}, 2},
      {"inside one large file", 2, {20u << 20}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::atomic<int> calls{0};
    FileWriter writer(
        (dir / "out").string(), 1 << 20,
        [&]() -> Error { return ++calls == c.failAt ? errAborted() : Error(); }, nullptr);
    Error err;
    for (std::size_t i = 0; i < c.sizes.size() && err.ok(); ++i) {
      err = writer.write("f" + std::to_string(i), Bytes(c.sizes[i], 'x'));
    }
    if (err.ok()) err = writer.finish();
    EXPECT_EQ(err, errAborted());
    EXPECT_EQ(writer.written(), c.expectWritten);
    for (std::size_t i = static_cast<std::size_t>(c.expectWritten) + 1; i < c.sizes.size(); ++i) {
      EXPECT_FALSE(fs::exists(dir / "out" / ("f" + std::to_string(i))));
    }
  }
}

}  // namespace
}  // namespace orvod
