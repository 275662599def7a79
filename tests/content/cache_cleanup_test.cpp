// Trees under content-cache whose version is gone: removed after a cull and
// at the first opening of the database.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/service.h"
#include "content/content_db.h"
#include "content/materialize.h"
#include "install_fixture.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using test::ServiceFixture;

// Version `id` last used at `lastUsed` (a datetime() modifier), naming one
// file "f.txt" with `text`.
void addVersion(ServiceFixture& f, std::int64_t id, const std::string& lastUsed,
                const std::string& text) {
  const std::string v = std::to_string(id);
  f.exec("INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (" + v +
         ", randomblob(32), datetime('now', '" + lastUsed + "'));" +
         "INSERT INTO Content (Hash, Size, Compression, Data) VALUES (randomblob(32), " +
         std::to_string(text.size()) + ", 0, CAST('" + text + "' AS BLOB));" +
         "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (" + v +
         ", 'f.txt', last_insert_rowid());");
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

Error materialize(ServiceFixture& f, std::int64_t id) {
  return materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), id,
                               f.svc->contentCacheDir / std::to_string(id), f.svc->contentCacheDir);
}

// Versions 1 and 2 are old and beyond the three kept; 5 is as old but was
// just used (as a launch does to the version it starts the game on). The
// trees go at once, also when the trash deletes them afterwards.
TEST(CacheCleanup, CullRemovesTheTreesOfCulledVersionsOnly) {
  for (const bool viaTrash : {false, true}) {
    SCOPED_TRACE(viaTrash ? "through the trash" : "in place");
    ServiceFixture f;
    for (int id = 1; id <= 7; ++id) addVersion(f, id, id <= 5 ? "-60 days" : "-1 days", "v");
    addVersion(f, 8, "-2 days", "v");
    touchContentVersion(f.svc->db(), 5);
    for (int id = 1; id <= 8; ++id) ASSERT_TRUE(materialize(f, id).ok());

    cullOldContentVersions(f.svc->db(), f.svc->contentCacheDir,
                           viaTrash ? &f.svc->trash() : nullptr);

    // Each tree goes with the file of its rows' sizes.
    EXPECT_EQ(
        entries(f.svc->contentCacheDir),
        (std::set<std::string>{"5", "5.sizes", "6", "6.sizes", "7", "7.sizes", "8", "8.sizes"}));
    EXPECT_EQ(test::slurp(f.svc->contentCacheDir / "5/f.txt"), "v");
    f.svc->trash().drain();
    if (viaTrash) {
      const auto own = entries(f.svc->baseDir / "trash");
      ASSERT_EQ(own.size(), 1u);
      EXPECT_TRUE(entries(f.svc->baseDir / "trash" / *own.begin()).empty());
    }
  }
}

TEST(CacheCleanup, FirstOpeningRemovesWhatBelongsToNoVersion) {
  ServiceFixture f;
  addVersion(f, 3, "-0 days", "three");
  addVersion(f, 12, "-0 days", "twelve");
  ASSERT_TRUE(materialize(f, 3).ok());
  ASSERT_TRUE(materialize(f, 12).ok());
  const fs::path cache = f.svc->contentCacheDir;
  for (const char* orphan : {"4", "03", "12x", "junk"}) test::putFile(cache / orphan / "a", "x");
  test::putFile(cache / "1", "a file, not a tree");
  for (const char* orphan : {"4.sizes", "3.sizes.part", ".sizes"})
    test::putFile(cache / orphan, "x");

  // Open again from the same process: not a first opening, nothing goes.
  ASSERT_TRUE(f.svc->db().close().ok());
  ASSERT_TRUE(ensureDb(*f.svc).ok());
  EXPECT_EQ(entries(cache).size(), 12u);

  // The next process: this one's lock on the base directory goes with it.
  const fs::path base = f.svc->baseDir;
  f.svc.reset();
  auto next = newService(base, nullptr);
  ASSERT_TRUE(ensureDb(*next).ok());
  EXPECT_EQ(entries(cache), (std::set<std::string>{"3", "3.sizes", "12", "12.sizes"}));
  EXPECT_EQ(test::slurp(cache / "12/f.txt"), "twelve");
  EXPECT_EQ(test::slurp(cache / "3" / kMaterializedStamp), "3");
}

// Without its database, an old tree's stamp would name the first version of
// a new database (ids start at 1 again) and serve the old files.
TEST(CacheCleanup, DatabaseDeletedByHandNeverServesOldTrees) {
  ServiceFixture f;
  addVersion(f, 1, "-0 days", "old bytes");
  ASSERT_TRUE(materialize(f, 1).ok());
  ASSERT_TRUE(f.svc->db().close().ok());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(f.svc->contentDbPath.string() + suffix);
  }

  const fs::path base = f.svc->baseDir;
  f.svc.reset();  // the process ends
  auto next = newService(base, nullptr);
  ASSERT_TRUE(ensureDb(*next).ok());
  auto db = requireDb(next->db());
  ASSERT_TRUE(db.ok());
  auto id = createContentVersion(next->db(), {}, "", "");
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(*id, 1);
  auto lease = (*db)->acquire();
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE((*lease)
                  ->exec("INSERT INTO Content (Hash, Size, Compression, Data) VALUES "
                         "(randomblob(32), 9, 0, CAST('new bytes' AS BLOB));"
                         "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES "
                         "(1, 'f.txt', last_insert_rowid());")
                  .ok());
  ASSERT_TRUE(materializeAllContent(next->ops(), next->db(), next->materializeLocks(), 1,
                                    next->contentCacheDir / "1", next->contentCacheDir)
                  .ok());
  EXPECT_EQ(test::slurp(next->contentCacheDir / "1/f.txt"), "new bytes");
}

}  // namespace
}  // namespace orvod
