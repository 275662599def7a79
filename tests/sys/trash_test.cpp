#include "sys/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/temp_dir.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

void makeTree(const fs::path& top, int files) {
  for (int i = 0; i < files; ++i) {
    writeFile(top / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i)), "x");
  }
}

// A discarded tree is gone from its place when discard returns; its files
// are deleted by the worker; a link goes itself, never what it points to;
// nothing at all is nothing to do. When the trash ends, no trace is left.
TEST(Trash, DiscardMovesAwayAtOnceAndDeletesInTheBackground) {
  TempDir tmp;
  const fs::path trashDir = tmp.path() / "trash";
  makeTree(tmp.path() / "tree", 200);
  makeTree(tmp.path() / "target", 3);
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "link");
  {
    Trash trash(trashDir);
    trash.discard(tmp.path() / "missing");
    trash.discard(tmp.path() / "tree");
    trash.discard(tmp.path() / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "link")));
    trash.drain();
    const auto own = names(trashDir);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(names(trashDir / *own.begin()).empty());
    EXPECT_EQ(readFile(tmp.path() / "target/d1/f1"), "x");
  }
  EXPECT_TRUE(names(trashDir).empty());
}

// What a process left behind (its directory no longer locked) is swept;
// what a running one holds stays; only the first sweep looks.
TEST(Trash, SweepDeletesWhatNoRunningProcessHolds) {
  TempDir tmp;
  const fs::path trashDir = tmp.path() / "trash";
  makeTree(trashDir / "p1-dead" / "1", 20);
  makeTree(trashDir / "p2-live" / "1", 20);
  const int live = ::open((trashDir / "p2-live").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  writeFile(trashDir / "stray-file", "not a directory of a process");

  Trash trash(trashDir);
  trash.sweep();
  trash.drain();
  EXPECT_EQ(names(trashDir), (std::set<std::string>{"p2-live", "stray-file"}));

  ::close(live);  // that process ended
  trash.sweep();
  trash.drain();
  EXPECT_TRUE(names(trashDir).count("p2-live"));
}

}  // namespace
}  // namespace orvod
