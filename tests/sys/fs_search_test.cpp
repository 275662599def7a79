#include "sys/fs_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/permission_bits.h"
#include "support/temp_dir.h"

namespace orvod {
namespace {

using test::TempDir;
using test::writeFile;

TEST(FindFirst, ExtensionSearchIsDepthFirstSortedAndCaseBlind) {
  TempDir d;
  writeFile(d / "b.dll", "");
  writeFile(d / "a/z.DLL", "");
  writeFile(d / "A/y.dll", "");  // "A" sorts before "a" in byte order
  EXPECT_EQ(findFirstFileWithExt(d.path(), ".dll"), d / "A/y.dll");
  std::filesystem::remove_all(d / "A");
  EXPECT_EQ(findFirstFileWithExt(d.path(), ".Dll"), d / "a/z.DLL");
  // The skip predicate is asked first.
  auto skipA = [&](const Path& p) { return p.parent_path() == d / "a"; };
  EXPECT_EQ(findFirstFileWithExtSkip(d.path(), ".dll", skipA), d / "b.dll");
}

TEST(FindFirst, RootsThatAreFilesOrMissing) {
  TempDir d;
  writeFile(d / "only.dll", "");
  EXPECT_EQ(findFirstFileWithExt(d / "only.dll", ".dll"), d / "only.dll");
  EXPECT_EQ(findFirstFile(d / "missing"), std::nullopt);
  EXPECT_EQ(findFirstFileByName(d / "missing", "x"), std::nullopt);
}

TEST(FindFirst, NameSearchIsCaseSensitiveAndLinksAreNotFollowed) {
  TempDir d;
  writeFile(d / "x/Zendro.client", "");
  writeFile(d / "real/dir/Zendro.Client", "");
  std::filesystem::create_directory_symlink(d / "real/dir", d / "a-link");
  // The link sorts first but is a non-directory entry, never descended into.
  EXPECT_EQ(findFirstFileByName(d.path(), "Zendro.Client"), d / "real/dir/Zendro.Client");
  EXPECT_EQ(findFirstFile(d.path()), d / "a-link");
}

TEST(FindFirst, ExecutableSearchUsesTheEntrysOwnMode) {
  TempDir d;
  writeFile(d / "a.txt", "", 0644);
  writeFile(d / "b", "", 0744);
  writeFile(d / "c", "", 0755);
  EXPECT_EQ(findFirstExecutable(d.path()), d / "b");
}

TEST(FindFirst, UnreadableDirectoriesArePassedOver) {
  TempDir d;
  writeFile(d / "a/secret.dll", "");
  writeFile(d / "b/open.dll", "");
  chmod((d / "a").c_str(), 0);
  // Root would read "a" anyway: search without its permission overrides.
  auto found = test::withPermissionBitsEnforced(
      [&] { return findFirstFileWithExt(d.path(), ".dll").value_or("(none)").string(); });
  chmod((d / "a").c_str(), 0700);
  if (!found) GTEST_SKIP() << "cannot give up CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH here";
  EXPECT_EQ(*found, (d / "b/open.dll").string());
}

TEST(FindZendroMacExecutable, BundleRules) {
  TempDir d;
  EXPECT_EQ(findZendroMacExecutable(d / "missing"), std::nullopt);

  writeFile(d / "notes.txt", "");
  writeFile(d / "B.app/Contents/MacOS/Zendro.Client", "", 0755);
  writeFile(d / "C.app/Contents/MacOS/Zendro.Client", "", 0755);
  EXPECT_EQ(findZendroMacExecutable(d.path()), d / "B.app/Contents/MacOS/Zendro.Client");

  // A bundle without the client: its first executable, else its first file.
  writeFile(d / "A.app/Contents/MacOS/readme", "", 0644);
  writeFile(d / "A.app/Contents/MacOS/run", "", 0755);
  EXPECT_EQ(findZendroMacExecutable(d.path()), d / "A.app/Contents/MacOS/run");
  std::filesystem::remove(d / "A.app/Contents/MacOS/run");
  EXPECT_EQ(findZendroMacExecutable(d.path()), d / "A.app/Contents/MacOS/readme");

  // An empty bundle is skipped; a link named like a bundle does not count,
  // and neither does a name that only contains ".app".
  std::filesystem::remove(d / "A.app/Contents/MacOS/readme");
  std::filesystem::create_directory_symlink(d / "C.app", d / "0.app");
  writeFile(d / "1.apps/Contents/MacOS/Zendro.Client", "", 0755);
  EXPECT_EQ(findZendroMacExecutable(d.path()), d / "B.app/Contents/MacOS/Zendro.Client");
}

}  // namespace
}  // namespace orvod
