// The materialization writer thread: order, modes, progress, and how a
// failure or a cancel stops it.
#include "content/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "content_test_util.h"
#include "download/extract_tree.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A taker's stand-in for a link: an empty file created at `rel`; false when
// something stands there already.
bool createEmpty(ExtractTree& tree, const std::string& rel) {
  std::string name;
  auto parent = tree.parentDir(rel, name);
  if (!parent.ok()) return false;
  UniqueFd fd(::openat(*parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  return fd.valid();
}

// Queued and waited-for files all land with their bytes and mode 0644, in
// nested directories; progress counts every file once.
TEST(FileWriter, WritesEveryFileAndCountsThem) {
  test::TempDir dir;
  std::vector<std::int64_t> reported;
  FileWriter writer((dir / "out").string(), 64, nullptr,
                    [&](std::int64_t n) { reported.push_back(n); });
  ASSERT_TRUE(writer.write("a.txt", test::bytesOf("alpha")).ok());
  const std::string big(1000, 'b');  // over the queue's budget on its own
  ASSERT_TRUE(writer.write("sub/dir/b.bin", test::bytesOf(big)).ok());
  const Bytes kept = test::bytesOf("kept by the caller");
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

// While the queue is full, files handed over with writeBeside are written by
// the calling thread itself (the checkpoint runs there), beside the worker;
// every file lands with its bytes and the counts come in order.
TEST(FileWriter, WritesBesideTheWorkerWhileItsQueueIsFull) {
  test::TempDir dir;
  constexpr int kFiles = 100;
  const auto caller = std::this_thread::get_id();
  std::atomic<int> onCaller{0};
  std::vector<std::int64_t> reported;
  FileWriter writer(
      (dir / "out").string(), 64,
      [&]() -> Error {
        if (std::this_thread::get_id() == caller) {
          ++onCaller;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
      },
      [&](std::int64_t n) { reported.push_back(n); });
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    ASSERT_TRUE(writer.writeBeside(rel, test::bytesOf(std::string(40, 'a' + i % 26) + rel)).ok());
  }
  ASSERT_TRUE(writer.finish().ok());

  EXPECT_GT(onCaller, 0);
  EXPECT_EQ(writer.written(), kFiles);
  std::vector<std::int64_t> inOrder(kFiles);
  std::iota(inOrder.begin(), inOrder.end(), 1);
  EXPECT_EQ(reported, inOrder);
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    EXPECT_EQ(readText(dir / "out" / rel), std::string(40, 'a' + i % 26) + rel);
  }
}

// A large file handed over to be written beside the worker goes through in
// slices on the calling thread whenever the queue is full, between the small
// files queued after it; it lands whole, and the counts stay in order.
TEST(FileWriter, WritesALargeFileBesideInSlicesWhileTheQueueIsFull) {
  test::TempDir dir;
  constexpr int kFiles = 100;
  const auto caller = std::this_thread::get_id();
  std::vector<std::int64_t> reported;
  FileWriter writer((dir / "out").string(), 64,
                    [&]() -> Error {
                      if (std::this_thread::get_id() != caller) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      }
                      return {};
                    },
                    [&](std::int64_t n) { reported.push_back(n); });
  Bytes large((5u << 20) + 3);
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  std::vector<std::uint64_t> offsets;
  bool offCaller = false;
  writer.writeBesideInSlices(
      "big/large.bin", large.size(), [&](std::uint64_t off, std::span<std::uint8_t> into) -> Error {
        offCaller |= std::this_thread::get_id() != caller;
        offsets.push_back(off);
        std::copy_n(large.begin() + static_cast<std::ptrdiff_t>(off), into.size(), into.begin());
        return {};
      });
  EXPECT_TRUE(writer.writingBeside());
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(
        writer.write("small/f" + std::to_string(i), test::bytesOf(std::string(40, 'x'))).ok());
  }
  // Every slice went through while the small files waited for room.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 2u << 20, 4u << 20}));
  EXPECT_FALSE(writer.writingBeside());
  ASSERT_TRUE(writer.finish().ok());

  EXPECT_FALSE(offCaller);
  EXPECT_EQ(writer.written(), kFiles + 1);
  std::vector<std::int64_t> inOrder(kFiles + 1);
  std::iota(inOrder.begin(), inOrder.end(), 1);
  EXPECT_EQ(reported, inOrder);
  const std::string onDisk = readText(dir / "out/big/large.bin");
  EXPECT_TRUE(onDisk == std::string(large.begin(), large.end()));
  EXPECT_EQ(readText(dir / "out/small/f99"), std::string(40, 'x'));
}

// A file written beside the worker that fails (its reading, or a cancel
// between its slices) stops the writer with that failure, kind intact; what
// is left of it is written by finish() when nothing else came.
TEST(FileWriter, AFailingFileBesideStopsTheWriter) {
  struct Case {
    const char* name;
    int readFailsAt;        // 0: never
    int checkpointFailsAt;  // 0: never
    Error expected;
  };
  const std::vector<Case> cases = {
      {"complete, in finish", 0, 0, Error()},
      {"its source fails", 2, 0, Error(ErrorKind::Io, "short read")},
      {"cancelled between slices", 0, 2, errAborted()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    int checkpoints = 0;
    int reads = 0;
    FileWriter writer(
        (dir / "out").string(), 1 << 20,
        [&]() -> Error { return ++checkpoints == c.checkpointFailsAt ? errAborted() : Error(); },
        nullptr);
    writer.writeBesideInSlices("large.bin", 6u << 20,
                               [&](std::uint64_t, std::span<std::uint8_t> into) -> Error {
                                 if (++reads == c.readFailsAt) return c.expected;
                                 std::fill(into.begin(), into.end(), 'L');
                                 return {};
                               });
    EXPECT_EQ(writer.finish(), c.expected);
    EXPECT_EQ(writer.written(), c.expected.ok() ? 1 : 0);
    if (c.expected.ok()) {
      EXPECT_EQ(readText(dir / "out/large.bin"), std::string(6u << 20, 'L'));
    } else {
      EXPECT_EQ(writer.write("after", test::bytesOf("x")), c.expected);
      EXPECT_FALSE(fs::exists(dir / "out/after"));
    }
  }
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

// Files taken from elsewhere (here by hard link) count in their turn like
// written ones; declined ones are listed by drain and left out; a path
// written after its file was taken is removed first, so the write never
// reaches the link's source.
TEST(FileWriter, TakesFilesInTurnAndNeverWritesThroughATakenOne) {
  test::TempDir dir;
  fs::create_directories(dir / "old");
  std::ofstream(dir / "old/kept.bin") << "old bytes";
  std::ofstream(dir / "old/again.bin") << "old source";
  std::vector<std::int64_t> reported;
  std::mutex mu;  // the worker and the calling thread may both take
  std::vector<std::pair<std::string, std::int64_t>> offered;  // with its token
  FileWriter writer(
      (dir / "out").string(), 64, nullptr, [&](std::int64_t n) { reported.push_back(n); },
      [&](ExtractTree& tree, const std::string& rel, std::int64_t, std::int64_t token, int) {
        {
          std::lock_guard<std::mutex> lock(mu);
          offered.emplace_back(rel, token);
        }
        if (rel.find("declined") != std::string::npos) return false;
        std::string name;
        auto parent = tree.parentDir(rel, name);
        const std::string source = (dir / "old" / fs::path(rel).filename()).string();
        return parent.ok() && ::linkat(AT_FDCWD, source.c_str(), *parent, name.c_str(), 0) == 0;
      });
  ASSERT_TRUE(writer.write("first.txt", test::bytesOf("1")).ok());
  ASSERT_TRUE(writer.take("sub/kept.bin", 9, 7).ok());
  ASSERT_TRUE(writer.take("sub/declined.bin", 3, 8).ok());
  ASSERT_TRUE(writer.take("again.bin", 10, 9).ok());
  ASSERT_TRUE(writer.remove("again.bin").ok());
  ASSERT_TRUE(writer.write("again.bin", test::bytesOf("new bytes")).ok());
  auto declined = writer.drain();
  ASSERT_TRUE(declined.ok());
  ASSERT_EQ(declined->size(), 1u);
  EXPECT_EQ((*declined)[0].rel, "sub/declined.bin");
  EXPECT_EQ((*declined)[0].token, 8);
  // Still working after a drain.
  ASSERT_TRUE(writer.write("sub/declined.bin", test::bytesOf("abc")).ok());
  ASSERT_TRUE(writer.finish().ok());

  EXPECT_EQ(reported, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(writer.written(), 5);
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"sub/kept.bin", 7}, {"sub/declined.bin", 8}, {"again.bin", 9}}));
  EXPECT_EQ(test::statOf(dir / "out/sub/kept.bin").st_ino,
            test::statOf(dir / "old/kept.bin").st_ino);
  EXPECT_EQ(readText(dir / "out/again.bin"), "new bytes");
  EXPECT_EQ(readText(dir / "old/again.bin"), "old source");
  EXPECT_EQ(readText(dir / "out/sub/declined.bin"), "abc");
}

// While the caller waits in drain(), it takes queued files beside the
// worker (here the worker's takes are slow), each file once, with the counts
// reported in order; a queued removal keeps it out until the removal is done.
TEST(FileWriter, DrainTakesFilesBesideTheWorker) {
  test::TempDir dir;
  constexpr int kFiles = 200;
  std::vector<std::int64_t> reported;
  std::atomic<int> byLane[2] = {0, 0};
  std::atomic<int> removedAgainLinked{0};
  FileWriter writer(
      (dir / "out").string(), 64, nullptr, [&](std::int64_t n) { reported.push_back(n); },
      [&](ExtractTree& tree, const std::string& rel, std::int64_t, std::int64_t, int lane) {
        if (lane == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!createEmpty(tree, rel)) return false;
        if (rel == "again.bin" && lane == 1) ++removedAgainLinked;
        ++byLane[lane];
        return true;
      });
  ASSERT_TRUE(writer.take("again.bin", 1, -1).ok());
  ASSERT_TRUE(writer.remove("again.bin").ok());
  ASSERT_TRUE(writer.write("again.bin", test::bytesOf("new")).ok());
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(writer.take("d" + std::to_string(i % 5) + "/f" + std::to_string(i), 1, i).ok());
  }
  auto declined = writer.drain();
  ASSERT_TRUE(declined.ok()) << declined.error().message();
  EXPECT_TRUE(declined->empty());
  ASSERT_TRUE(writer.finish().ok());

  EXPECT_EQ(writer.written(), kFiles + 2);
  std::vector<std::int64_t> inOrder(kFiles + 2);
  std::iota(inOrder.begin(), inOrder.end(), 1);
  EXPECT_EQ(reported, inOrder);
  EXPECT_EQ(byLane[0] + byLane[1], kFiles + 1);
  EXPECT_GT(byLane[1], 0);
  EXPECT_EQ(removedAgainLinked, 0);
  EXPECT_EQ(readText(dir / "out/again.bin"), "new");
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(
        fs::exists(dir / "out" / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i))));
  }
}

// However many files are queued to take, the queue stops growing: past a
// bound the caller takes them itself. A run of files to write at the back of
// the queue (a changed directory) does not keep the caller's drain from the
// takes before it: it takes them beside the worker at once, and every file
// ends up in place once.
TEST(FileWriter, ManyTakesBoundTheQueueAndWritesAtTheBackDrainToo) {
  test::TempDir dir;
  constexpr int kTakes = 5000;
  constexpr int kWrites = 100;
  std::atomic<int> byLane[2] = {0, 0};
  FileWriter writer(
      (dir / "out").string(), 64, nullptr, nullptr,
      [&](ExtractTree& tree, const std::string& rel, std::int64_t, std::int64_t, int lane) {
        if (lane == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!createEmpty(tree, rel)) return false;
        ++byLane[lane];
        return true;
      });
  for (int i = 0; i < kTakes; ++i) {
    ASSERT_TRUE(writer.take("t" + std::to_string(i % 7) + "/f" + std::to_string(i), 0, i).ok());
  }
  EXPECT_GT(byLane[1], 0);  // before any drain
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(writer.write("w/f" + std::to_string(i), {}).ok());
  }
  const int beforeDrain = byLane[1];
  auto declined = writer.drain();
  ASSERT_TRUE(declined.ok()) << declined.error().message();
  EXPECT_TRUE(declined->empty());
  ASSERT_TRUE(writer.finish().ok());
  // The worker needs about 0.8 s for the queued takes; the caller had
  // them from behind the writes meanwhile.
  EXPECT_GT(byLane[1] - beforeDrain, 100);

  EXPECT_EQ(writer.written(), kTakes + kWrites);
  EXPECT_EQ(byLane[0] + byLane[1], kTakes);
  for (int i = 0; i < kTakes; ++i) {
    ASSERT_TRUE(fs::exists(dir / "out" / ("t" + std::to_string(i % 7)) / ("f" + std::to_string(i))))
        << i;
  }
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(fs::exists(dir / "out/w" / ("f" + std::to_string(i)))) << i;
  }
}

}  // namespace
}  // namespace orvod
