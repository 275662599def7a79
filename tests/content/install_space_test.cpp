// What a content install still needs on disk, and the stream files that
// earlier attempts left.
#include "content/install_space.h"

#include <gtest/gtest.h>

#include "content/materialize.h"
#include "content/stream_files.h"
#include "content_test_util.h"
#include "install_fixture.h"
#include "sys/file_lock.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using test::ServiceFixture;

// Digest n is n in every byte.
ManifestEntry entry(std::string path, std::uint8_t n) { return test::entryNaming(std::move(path), n); }

// Version 1 holds "same.bin" (row 1, 1000 bytes), "a.bin" (row 2, 2000) and
// "changed.bin" (row 3, 4000); row 4 (8000 bytes) belongs to no version yet.
// Its tree is written out under the content cache.
class InstallSpaceTest : public ::testing::Test {
 protected:
  InstallSpaceTest() {
    f.exec(
        "INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (1, randomblob(32), "
        "datetime('now'));"
        "INSERT INTO Content (Id, Hash, Size, Compression, Data) VALUES "
        "(1, randomblob(32), 1000, 0, randomblob(1000)), (2, randomblob(32), 2000, 0, "
        "randomblob(2000)), (3, randomblob(32), 4000, 0, randomblob(4000)), (4, randomblob(32), "
        "8000, 0, randomblob(8000));"
        "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (1, 'same.bin', 1), "
        "(1, 'a.bin', 2), (1, 'changed.bin', 3);");
    EXPECT_TRUE(
        materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 1, cache / "1")
            .ok());
  }

  std::int64_t present(std::int64_t versionId) {
    auto lease = f.svc->db().get()->acquire();
    EXPECT_TRUE(lease.ok());
    auto tree = OlderTree::read(**lease, versionId, cache);
    EXPECT_TRUE(tree.ok());
    auto got = presentTreeBytes(**lease, entries, ids, tree.ok() && *tree ? &**tree : nullptr);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : -1;
  }

  ServiceFixture f;
  const fs::path cache = f.svc->contentCacheDir;
  // The new version: "same.bin" unchanged, "a.bin"'s bytes under a second
  // name too, "changed.bin" with new bytes, a path listed twice and a file
  // still to download.
  std::vector<ManifestEntry> entries = {
      entry("same.bin", 1),    entry("a.bin", 2),     entry("copy-of-a.bin", 2),
      entry("changed.bin", 4), entry("twice.bin", 3), entry("twice.bin", 3),
      entry("missing.bin", 5),
  };
  EntryContentIds ids{std::vector<std::optional<std::int64_t>>{1, 2, 2, 4, 3, 3, std::nullopt}};
};

TEST_F(InstallSpaceTest, OnlyWhatTheOlderTreeCannotLendCounts) {
  // Lent: same.bin and a.bin. Written: copy-of-a.bin, changed.bin, twice.bin once.
  EXPECT_EQ(present(2), 2000 + 8000 + 4000);

  // No tree to lend from: every stored file is written. The tree of the
  // version being installed lends nothing to itself.
  EXPECT_EQ(present(1), 1000 + 2000 + 2000 + 8000 + 4000);
  fs::remove(cache / "1" / kMaterializedStamp);
  EXPECT_EQ(present(2), 1000 + 2000 + 2000 + 8000 + 4000);

  // The stream stands in for the missing content three times over: the file,
  // the database, the tree.
  EXPECT_EQ(manifestInstallBytes(100, 7), 307);
  EXPECT_EQ(manifestInstallBytes(0, 7), 0);  // unknown size: nothing to check
  EXPECT_EQ(zipInstallBytes(30, 100), 230);
  EXPECT_EQ(zipInstallBytes(30, 0), 0);
}

TEST(StreamFilesTest, OnlyStreamFilesAreRemoved) {
  test::TempDir dir;
  EXPECT_EQ(removeStreamFiles(dir / "downloads"), 0);  // no directory yet
  const fs::path downloads = dir / "downloads";
  for (const char* name :
       {"manifest-content-1.bin", "manifest-content-1700000000123456789.bin", "client.zip.part",
        "client.zip", "manifest-content-.bin.part", "other.bin"}) {
    test::putFile(downloads / name, "x");
  }
  const fs::path fresh = newStreamFilePath(downloads);
  EXPECT_EQ(fresh.parent_path(), downloads);
  EXPECT_TRUE(fresh.filename().string().starts_with("manifest-content-"));
  test::putFile(fresh, "x");
  // One in use, by this process or another daemon on the base directory.
  const fs::path inUse = downloads / "manifest-content-2.bin";
  auto held = TransientLock::take(inUse, [] { return Error::make("waited"); });
  ASSERT_TRUE(held.ok()) << held.error().message();
  // A link named like one goes; what it points to stays.
  test::putFile(dir / "elsewhere.bin", "kept");
  fs::create_symlink(dir / "elsewhere.bin", downloads / "manifest-content-3.bin");
  EXPECT_EQ(removeStreamFiles(downloads), 4);
  EXPECT_EQ(test::readFile(dir / "elsewhere.bin"), "kept");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(downloads)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"client.zip", "client.zip.part", "manifest-content-.bin.part",
                                      "manifest-content-2.bin", "other.bin"}));
}

}  // namespace
}  // namespace orvod
