/*
 * Plants links, hard links, pipes and plain files where the program keeps its own directories and
 * files, and checks that the calls refuse or replace them without touching what lies outside. The
 * tests build their trees in temporary directories; several use Planted, whose outside directory
 * has to stay as it was. The last two tests take locks more than once within one process, which
 * lets a single thread play both the holder and the waiter.
 */
#include "sys/own_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "sys/file_lock.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

bool isLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

struct stat lstatOf(const fs::path& p) {
  struct stat st {};
  // lstat does not follow a link, so a link left at p would show its own type.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

void writeTo(UniqueFd& fd, const std::string& text) {
  // A failed ASSERT returns from this helper, not from the calling test.
  ASSERT_TRUE(writeAll(fd.get(), text.data(), text.size(), "test").ok());
}

// A base directory (reached through a link, as a temporary directory often
// is) and an outside directory that nothing may touch.
struct Planted {
  // tmp comes first because the paths below are built from it, and it is destroyed last.
  TempDir tmp;
  fs::path realBase = tmp / "real-base";
  fs::path base = tmp / "base";  // a link to real-base: trusted
  fs::path outside = tmp / "outside";
  Planted() {
    fs::create_directories(realBase);
    fs::create_directory_symlink(realBase, base);
    writeFile(outside / "victim", "precious");
  }
};

TEST(OwnDirs, LinksBelowTheTrustedParentAreRefusedAndNothingLandsOutside) {
  struct Case {
    const char* name;
    const char* linkAt;  // relative to base
    const char* top;
    const char* below;
  };
  // The link stands at the top directory, in the middle of the path and at its end, so each
  // position of the walk is tried.
  const Case cases[] = {
      {"top", "engines", "engines", ""},
      {"element below", "modules/Robust", "modules", "Robust/1.0"},
      {"last element", "content-cache/7", "content-cache", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planted p;
    fs::create_directories((p.base / c.linkAt).parent_path());
    fs::create_directory_symlink(p.outside, p.base / c.linkAt);
    // Create must refuse as well, instead of making directories behind the link.
    for (OwnDir how : {OwnDir::Create, OwnDir::Existing}) {
      auto dir = openOwnDir(p.base / c.top, c.below, how);
      ASSERT_FALSE(dir.ok());
      // The message names the link and not the whole path: for "Robust/1.0" it is modules/Robust.
      EXPECT_NE(dir.error().message().find((p.base / c.linkAt).string() +
                                           ": is a symbolic link, not following it"),
                std::string::npos)
          << dir.error().message();
    }
    EXPECT_TRUE(isLink(p.base / c.linkAt));
    // The one entry is victim; a "1.0" made through the link would be a second.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.outside), fs::directory_iterator()), 1);
  }
}

TEST(OwnDirs, CreatesWhatIsMissingAndOpensWhatExists) {
  Planted p;
  EXPECT_EQ(openOwnDir(p.base / "modules", "Robust", OwnDir::Existing).error().kind(),
            ErrorKind::NotFound);
  auto made = openOwnDir(p.base / "modules", "Robust/1.0", OwnDir::Create, 0700);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(fs::is_directory(p.realBase / "modules/Robust/1.0"));
  // The umask is taken off the mode asked for: 0700 stays 0700 under 0022 and would be 0600 under
  // 0100.
  EXPECT_EQ(
      lstatOf(p.realBase / "modules/Robust/1.0").st_mode & 0777, 0700u & ~[] {
        // umask can be read just by setting it, so it is put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // The descriptor is the directory: a file made through it lands there.
  ASSERT_EQ(::mkdirat(made->get(), "x", 0755), 0);
  EXPECT_TRUE(fs::is_directory(p.realBase / "modules/Robust/1.0/x"));
  EXPECT_TRUE(openOwnDir(p.base / "modules", "Robust/1.0", OwnDir::Existing).ok());
  // The same walk from an open directory; a link on the way is refused.
  UniqueFd baseFd(::open(p.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(baseFd.valid());
  EXPECT_TRUE(openOwnDirAt(baseFd.get(), p.base, "modules/Robust/1.0").ok());
  EXPECT_EQ(openOwnDirAt(baseFd.get(), p.base, "modules/Nope").error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(openOwnDirAt(baseFd.get(), p.base, "../x").ok());
  fs::create_directory_symlink(p.outside, p.base / "linked");
  EXPECT_EQ(openOwnDirAt(baseFd.get(), p.base, "linked/x").error().message(),
            "open " + (p.base / "linked").string() + ": is a symbolic link, not following it");
  // Trailing "/" and "." elements are harmless; ".." and absolute paths are not.
  EXPECT_TRUE(makeOwnDirs(p.base / "modules/", "./Robust/").ok());
  EXPECT_FALSE(makeOwnDirs(p.base / "modules", "Robust/../../x").ok());
  EXPECT_FALSE(makeOwnDirs(p.base / "modules", "/tmp").ok());
  EXPECT_FALSE(fs::exists(p.tmp / "x"));
  // A file where a directory of ours belongs is an error, not replaced.
  writeFile(p.base / "logs", "a file");
  EXPECT_FALSE(makeOwnDirs(p.base / "logs").ok());
  EXPECT_EQ(readFile(p.base / "logs"), "a file");
  // The trusted parent is created with its parents.
  EXPECT_TRUE(makeOwnDirs(p.tmp / "new/base/engines").ok());
  EXPECT_TRUE(isOwnDir(p.tmp / "new/base/engines"));
  EXPECT_FALSE(isOwnDir(p.base));  // a link to a directory is not one
}

TEST(OwnFiles, WhateverStandsAtOurFileIsReplacedNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& victim)> plant;
  };
  // Each plant leaves something at the file's path that a plain open would follow, share or wait
  // on.
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); }},
      {"dangling link",
       [](const fs::path& at, const fs::path& victim) {
         // The target does not exist, so an open with O_CREAT that followed the link would create
         // outside/new.
         fs::create_symlink(victim.parent_path() / "new", at);
       }},
      {"hard link",
       [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); }},
      {"pipe",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    // O_TRUNC matters even before a write: through a link or a second name it would empty the
    // victim at open. For the pipe, an ordinary write-only open would block for want of a reader.
    for (int flags : {O_WRONLY | O_APPEND, O_WRONLY | O_TRUNC, O_RDWR}) {
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(flags));
      // A fresh tree for each pass, since the open replaces what was planted.
      Planted p;
      const fs::path part = p.base / "engines/1.0.zip.part";
      fs::create_directories(part.parent_path());
      c.plant(part, p.outside / "victim");
      auto fd = openOwnFile(part, flags);
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      writeTo(*fd, "engine bytes");
      fd->reset();
      EXPECT_EQ(readFile(p.outside / "victim"), "precious");
      EXPECT_FALSE(fs::exists(p.outside / "new"));
      const struct stat st = lstatOf(part);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // A hard link to victim would count 2; one name shows that the file is new.
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(readFile(part), "engine bytes");
    }
  }
}

TEST(OwnFiles, OurOwnFileIsAppendedToOrTruncatedAsAsked) {
  TempDir d;
  writeFile(d / "client.zip.part", "first ");
  auto append = openOwnFile(d / "client.zip.part", O_WRONLY | O_APPEND);
  ASSERT_TRUE(append.ok());
  writeTo(*append, "second");
  append->reset();
  EXPECT_EQ(readFile(d / "client.zip.part"), "first second");

  auto truncate = openOwnFile(d / "client.zip.part", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(truncate.ok());
  writeTo(*truncate, "new");
  truncate->reset();
  EXPECT_EQ(readFile(d / "client.zip.part"), "new");

  // A blocking write still works: the open's O_NONBLOCK does not stay.
  auto fresh = openOwnFile(d / "log", O_WRONLY | O_APPEND, 0600);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(::fcntl(fresh->get(), F_GETFL) & O_NONBLOCK, 0);
  // The caller passed no O_CLOEXEC, yet the descriptor must not pass to a program started by exec.
  EXPECT_EQ(::fcntl(fresh->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // A directory is never removed to make room.
  std::filesystem::create_directories(d / "dir/inside");
  EXPECT_FALSE(openOwnFile(d / "dir", O_WRONLY).ok());
  EXPECT_TRUE(fs::exists(d / "dir/inside"));
  // O_EXCL keeps its meaning for a regular file.
  EXPECT_FALSE(openOwnFile(d / "log", O_WRONLY | O_EXCL).ok());
}

TEST(OwnFiles, RenameRefusesALinkOrSharedFileAndReplacesALinkAtTheTarget) {
  Planted p;
  const fs::path part = p.base / "client.zip.part", zip = p.base / "client.zip";

  fs::create_symlink(p.outside / "victim", part);
  Error linked = renameOwn(part, zip);
  EXPECT_NE(linked.message().find("is a symbolic link, not following it"), std::string::npos)
      << linked.message();
  // symlink_status makes a dangling link at zip count as existing, so this shows that not even the
  // link was moved there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(zip)));
  fs::remove(part);

  fs::create_hard_link(p.outside / "victim", part);
  // part now shares its file with victim (link count 2); once moved to zip, later writes to zip
  // would reach the victim.
  EXPECT_FALSE(renameOwn(part, zip).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(zip)));
  fs::remove(part);

  writeFile(part, "zip bytes");
  fs::create_symlink(p.outside / "victim", zip);
  ASSERT_TRUE(renameOwn(part, zip).ok());
  EXPECT_FALSE(isLink(zip));
  EXPECT_EQ(readFile(zip), "zip bytes");
  EXPECT_EQ(readFile(p.outside / "victim"), "precious");
  // The first rename took part away, so there is no source left.
  EXPECT_EQ(renameOwn(part, zip).kind(), ErrorKind::NotFound);
}

TEST(FileLocks, OnlyALoneHolderGetsTheBaseDirectoryExclusively) {
  TempDir d;
  // Locks belong to open files, so two objects in one process stand for
  // two daemons.
  BaseDirLock first(d / "orvod.lock"), second(d / "orvod.lock", std::chrono::milliseconds(200));
  ASSERT_TRUE(first.acquire().ok());
  EXPECT_TRUE(first.exclusive());
  // While the first is still exclusive, the second waits and gives up.
  Error refused = second.acquire();
  EXPECT_NE(refused.message().find("another process keeps the base directory locked"),
            std::string::npos)
      << refused.message();
  EXPECT_FALSE(second.held());

  // Once first steps down to a shared hold, second can join it, and neither is exclusive.
  ASSERT_TRUE(first.share().ok());
  ASSERT_TRUE(second.acquire().ok());
  EXPECT_FALSE(second.exclusive());
  EXPECT_FALSE(first.exclusive());

  {
    BaseDirLock third(d / "orvod.lock");
    ASSERT_TRUE(third.acquire().ok());
    EXPECT_FALSE(third.exclusive());
  }
  // A planted link at the lock file is replaced, not followed.
  TempDir other;
  writeFile(other / "victim", "precious");
  fs::create_symlink(other / "victim", d / "links.lock");
  BaseDirLock linked(d / "links.lock");
  ASSERT_TRUE(linked.acquire().ok());
  // first and second still hold orvod.lock, but links.lock is another file, so this holder is
  // alone.
  EXPECT_TRUE(linked.exclusive());
  EXPECT_FALSE(isLink(d / "links.lock"));
  EXPECT_EQ(readFile(other / "victim"), "precious");
}

TEST(FileLocks, DirectoryLockWaitsForItsHolderAndAWaitErrorEndsIt) {
  TempDir d;
  auto held = lockOwnDir(d / "downloads", [] { return Error(); });
  ASSERT_TRUE(held.ok()) << held.error().message();
  int waits = 0;
  auto waiting = lockOwnDir(d / "downloads", [&]() -> Error {
    // The empty Error keeps the wait going. Calls 1 and 2 leave the lock held, call 3 frees it,
    // and the next try succeeds, so waits stays 3.
    if (++waits == 3) held->reset();  // the holder lets go
    return {};
  });
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(waits, 3);

  // waiting still holds the lock, so this call has to wait and ends with the error its first
  // callback returns.
  auto cancelled = lockOwnDir(d / "downloads", [] { return errAborted(); });
  EXPECT_EQ(cancelled.error(), errAborted());

  TempDir other;
  fs::create_directory_symlink(other.path(), d / "engines");
  EXPECT_FALSE(lockOwnDir(d / "engines", [] { return Error(); }).ok());
}

}  // namespace
}  // namespace orvod
