// Walking from directory to directory of a tree opens only the elements in
// which the next path differs, and refuses paths that are not clean.
#include "sys/dir_chain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvod {
namespace {

// A chain below a temporary directory whose steps make the directories and
// record the paths they opened.
struct ChainWalk {
  test::TempDir dir;
  UniqueFd root{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  DirChain chain;
  std::vector<std::string> opened;
  std::string failAt;  // a path whose step fails

  Result<int> enter(std::string_view rel) {
    return chain.enter(
        root.get(), rel,
        [this](int parent, const std::string& name, std::string_view upTo) -> Result<UniqueFd> {
          opened.emplace_back(upTo);
          if (upTo == failAt) return Error(ErrorKind::Io, "refused");
          (void)::mkdirat(parent, name.c_str(), 0755);
          UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY));
          if (!fd.valid()) return errnoError("open", name, errno);
          return fd;
        });
  }
  // Creates `name` in the directory `rel` through the chain's descriptor.
  void touch(std::string_view rel, const std::string& name) {
    auto fd = enter(rel);
    ASSERT_TRUE(fd.ok()) << rel << ": " << fd.error().message();
    UniqueFd file(::openat(*fd, name.c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(file.valid());
  }
};

TEST(DirChainTest, OpensOnlyWhatTheNextPathDoesNotShare) {
  ChainWalk w;
  const struct {
    std::string_view rel;
    std::vector<std::string> opens;
  } steps[] = {
      {"a/b/c", {"a", "a/b", "a/b/c"}},
      {"a/b/c", {}},
      {"a/b/d", {"a/b/d"}},
      {"a", {}},  // a parent of the kept ones keeps them
      {"a/b/d", {}},
      {"", {}},
      {"a/e", {"a/e"}},
      {"x/b", {"x", "x/b"}},
      {"a/b/c", {"a", "a/b", "a/b/c"}},
  };
  for (const auto& s : steps) {
    w.opened.clear();
    w.touch(s.rel, "f");
    EXPECT_EQ(w.opened, s.opens) << s.rel;
  }
  // Each descriptor was the directory its path names.
  for (const char* rel : {"a/b/c/f", "a/b/d/f", "a/f", "f", "a/e/f", "x/b/f"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(w.dir / rel)) << rel;
  }
}

TEST(DirChainTest, RefusesUncleanPathsAndKeepsWhatAFailedStepReached) {
  ChainWalk w;
  for (const char* rel : {"a/../b", "a/./b", "a//b", "./a"}) {
    w.opened.clear();
    auto fd = w.enter(rel);
    ASSERT_FALSE(fd.ok()) << rel;
    EXPECT_NE(fd.error().message().find("not a clean relative path"), std::string::npos);
    for (const auto& o : w.opened) EXPECT_EQ(o.find(".."), std::string::npos) << rel;
  }
  EXPECT_FALSE(std::filesystem::exists(w.dir / "b"));

  w.failAt = "p/q";
  w.opened.clear();
  auto failed = w.enter("p/q/r");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "refused");
  EXPECT_EQ(w.opened, (std::vector<std::string>{"p", "p/q"}));
  w.failAt.clear();
  w.opened.clear();
  ASSERT_TRUE(w.enter("p/q/r").ok());
  EXPECT_EQ(w.opened, (std::vector<std::string>{"p/q", "p/q/r"}));
}

}  // namespace
}  // namespace orvod
