/*
 * Tests the helpers that put library files in order after unpacking, each in a temporary
 * directory. Unpacking may leave a link as an empty file, so a name counts as present only if it
 * leads to a file with data. The copy functions and the repairs for OpenAL, libsodium and zstd all
 * build on that rule: they pass over empty entries and fill the wanted name from one that has
 * content. OpenAL gets a copy under its name, the other two a symbolic link.
 */
#include "platform/lib_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/library_links.h"
#include "support/temp_dir.h"

namespace orvod::platform {
namespace {

using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;

// Uses lstat, so for a link it gives the link's own mode and not its target's. The mask keeps the
// permission bits along with setuid, setgid and sticky; -1 means the path could not be examined.
int modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class LibFilesTest : public ::testing::Test {
 protected:
  fs::path d() const { return tmp.path(); }
  test::TempDir tmp;
};

TEST_F(LibFilesTest, HasFileMeansNonEmptyAfterLinks) {
  writeFile(d() / "full.dylib", "data");
  writeFile(d() / "empty.dylib", "");
  fs::create_symlink("full.dylib", d() / "link-to-full.dylib");
  fs::create_symlink("empty.dylib", d() / "link-to-empty.dylib");
  fs::create_symlink("gone.dylib", d() / "dangling.dylib");
  struct Case {
    const char* name;
    bool present;
  };
  // Links are followed before the size is looked at: a link to an empty file is as absent as a
  // dangling one.
  for (const Case& c : {Case{"full.dylib", true}, Case{"link-to-full.dylib", true},
                        Case{"empty.dylib", false}, Case{"link-to-empty.dylib", false},
                        Case{"dangling.dylib", false}, Case{"missing.dylib", false}}) {
    EXPECT_EQ(hasFile(d(), c.name), c.present) << c.name;
  }
  // An empty directory path means no directory, not the current one.
  EXPECT_FALSE(hasFile("", "full.dylib"));
}

TEST_F(LibFilesTest, CopyFileReplacesContentAndSetsMode) {
  // 9 bytes replace 22, so a copy that failed to truncate would leave a tail of the old text.
  // Neither 0700 nor 0600 survives: the result is 0644.
  writeFile(d() / "src", "new bytes", 0700);
  writeFile(d() / "dst", "old and longer content", 0600);
  ASSERT_TRUE(copyFile(d() / "src", d() / "dst").ok());
  EXPECT_EQ(readFile(d() / "dst"), "new bytes");
  EXPECT_EQ(modeOf(d() / "dst"), 0644);

  Error missing = copyFile(d() / "nope", d() / "dst2");
  EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(d() / "dst2"));
  // The target's parent directory is not created; its absence is an error.
  EXPECT_FALSE(copyFile(d() / "src", d() / "no-dir" / "dst").ok());
}

TEST_F(LibFilesTest, CopyDylibsCopiesLinkedDataAndSkipsTheRest) {
  const fs::path src = d() / "src";
  const fs::path dst = d() / "dst";
  fs::create_directories(dst);
  writeFile(src / "libzstd.1.5.5.dylib", "zstd");
  // The copy must be a regular file holding the data, so that it does not depend on its neighbours
  // in the new directory.
  fs::create_symlink("libzstd.1.5.5.dylib", src / "zstd.dylib");
  writeFile(src / "libzstd.dylib", "");  // a link the extraction flattened
  writeFile(src / "notes.txt", "text");
  // A directory can end in .dylib as well, so the name alone does not qualify an entry.
  fs::create_directories(src / "dir.dylib");
  ASSERT_TRUE(copyDylibs(src, dst).ok());
  EXPECT_EQ(readFile(dst / "libzstd.1.5.5.dylib"), "zstd");
  EXPECT_EQ(readFile(dst / "zstd.dylib"), "zstd");
  EXPECT_FALSE(fs::is_symlink(dst / "zstd.dylib"));
  EXPECT_FALSE(fs::exists(dst / "libzstd.dylib"));
  EXPECT_FALSE(fs::exists(dst / "notes.txt"));
  EXPECT_FALSE(fs::exists(dst / "dir.dylib"));

  EXPECT_FALSE(copyDylibs(src, d() / "missing-dst").ok());  // not created
  EXPECT_FALSE(fs::exists(d() / "missing-dst"));
  EXPECT_EQ(copyDylibs(d() / "missing-src", dst).kind(), ErrorKind::NotFound);
}

TEST_F(LibFilesTest, OpenALPrefersTheVersionOneLibrary) {
  // This file has data and sorts first, but lacks the "libopenal.1." prefix. The empty
  // libopenal.1.dylib has the prefix but no data, which leaves libopenal.1.23.1.dylib as the
  // source, and its content replaces the empty file.
  writeFile(d() / "libopenal.0.dylib", "zero");
  writeFile(d() / "libopenal.1.dylib", "");  // flattened link
  writeFile(d() / "libopenal.1.23.1.dylib", "one");
  writeFile(d() / "libopenal.dylib", "");
  ASSERT_TRUE(ensureOpenALLibrary(d()).ok());
  EXPECT_EQ(readFile(d() / "libopenal.1.dylib"), "one");

  // Without a "libopenal.1." library the first non-empty one is taken.
  test::TempDir other;
  writeFile(other.path() / "libopenal.1.dylib", "");
  // Both candidates have data, so name order decides and "two" is copied.
  writeFile(other.path() / "libopenal.2.dylib", "two");
  writeFile(other.path() / "libopenal.3.dylib", "three");
  ASSERT_TRUE(ensureOpenALLibrary(other.path()).ok());
  EXPECT_EQ(readFile(other.path() / "libopenal.1.dylib"), "two");

  test::TempDir none;
  // The wanted name exists but is empty, and nothing else could fill it, so this is an error
  // instead of a silent success.
  writeFile(none.path() / "libopenal.1.dylib", "");
  Error err = ensureOpenALLibrary(none.path());
  EXPECT_EQ(err.message(), "libopenal dylib not found after extract");
  EXPECT_EQ(ensureOpenALLibrary(d() / "missing").kind(), ErrorKind::NotFound);
}

TEST_F(LibFilesTest, LibsodiumLinkReplacesTheEmptyName) {
  fs::create_directories(d() / "libsodium.0.dylib");  // directories never count
  writeFile(d() / "libsodium.26.dylib", "sodium");
  writeFile(d() / "libsodium.dylib", "");
  ensureLibsodiumSymlink(d());
  EXPECT_TRUE(fs::is_symlink(d() / "libsodium.dylib"));
  // The target is a bare file name, so the link stays valid if the whole directory is moved.
  EXPECT_EQ(fs::read_symlink(d() / "libsodium.dylib"), "libsodium.26.dylib");
  EXPECT_EQ(readFile(d() / "libsodium.dylib"), "sodium");

  // A present library is left alone.
  test::TempDir kept;
  writeFile(kept.path() / "libsodium.dylib", "real");
  writeFile(kept.path() / "libsodium.26.dylib", "other");
  ensureLibsodiumSymlink(kept.path());
  EXPECT_FALSE(fs::is_symlink(kept.path() / "libsodium.dylib"));
  ensureLibsodiumSymlink(d() / "missing");  // silently nothing
}

TEST_F(LibFilesTest, ZstdLinkPicksTheFirstPresentCandidate) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* target;  // nullptr: no link
  };
  // Candidates are tried from the plainest name to the most specific, skipping empty files. In the
  // second row libzstd.dylib is empty, so the link goes to libzstd.1.dylib; in the third both are,
  // and the versioned file is used.
  const Case cases[] = {
      {"unversioned name first",
       {{"libzstd.dylib", "a"}, {"libzstd.1.dylib", "b"}, {"libzstd.1.5.5.dylib", "c"}},
       "libzstd.dylib"},
      {"major version next", {{"libzstd.dylib", ""}, {"libzstd.1.dylib", "b"}}, "libzstd.1.dylib"},
      {"versioned when both came out empty",
       {{"libzstd.dylib", ""}, {"libzstd.1.dylib", ""}, {"libzstd.1.5.5.dylib", "c"}},
       "libzstd.1.5.5.dylib"},
      {"nothing usable", {{"libzstd.dylib", ""}, {"libzstd.1.dylib", ""}}, nullptr},
  };
  for (const auto& c : cases) {
    test::TempDir t;
    for (const auto& [name, data] : c.files) writeFile(t.path() / name, data);
    ensureZstdSymlink(t.path());
    if (c.target) {
      ASSERT_TRUE(fs::is_symlink(t.path() / "zstd.dylib")) << c.name;
      EXPECT_EQ(fs::read_symlink(t.path() / "zstd.dylib"), c.target) << c.name;
    } else {
      // symlink_status looks at the link itself. A plain exists would follow it and miss a
      // dangling link that had been created by mistake.
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "zstd.dylib"))) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvod::platform
