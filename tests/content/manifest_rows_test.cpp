// The manifest rows of a version: inserted all or none, their references
// checked as the schema's foreign keys would, enforcement back on after.
#include "content/manifest_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/content_schema.h"
#include "content_test_util.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "support/temp_dir.h"

namespace orvod {
namespace {

ManifestEntry entry(std::string path, char digit) {
  return test::entryNaming(std::move(path), static_cast<std::uint8_t>(digit));
}

class ManifestRowsTest : public ::testing::Test {
 protected:
  // Leaves version 1 and content rows 10 and 11 in place. The tests rely on version 7 and content
  // 99 not existing.
  void SetUp() override {
    auto db = sql::Database::open(dir_ / "content.db", {});
    ASSERT_TRUE(db.ok());
    db_ = *db;
    auto conn = lease();
    ASSERT_TRUE(conn->exec(kContentSchemaSql).ok());
    ASSERT_TRUE(conn->exec("INSERT INTO ContentVersion (Id, Hash, LastUsed) "
                           "VALUES (1, x'00', datetime('now'))")
                    .ok());
    for (int id : {10, 11}) {
      // The stored hashes are just "10" and "11" and do not match the digests in entries_. Rows
      // are linked through the id map alone.
      ASSERT_TRUE(conn->execute("INSERT INTO Content (Id, Hash, Size, Compression, Data) "
                                "VALUES (?1, ?2, 1, 0, x'00')",
                                id, std::to_string(id))
                      .ok());
    }
  }

  sql::Lease lease() {
    auto l = db_->acquire();
    EXPECT_TRUE(l.ok());
    return std::move(*l);
  }

  // The lease is a temporary that ends with this statement, so the connection is back in the pool
  // before the next call.
  std::int64_t count(const std::string& sql) { return lease()->queryInt64(sql).value().value(); }

  test::TempDir dir_;
  std::shared_ptr<sql::Database> db_;
  // The first and third entries share a digest, so two paths must link to one content row.
  const std::vector<ManifestEntry> entries_ = {entry("a.txt", 'A'), entry("dir/b.bin", 'B'),
                                               entry("c.txt", 'A')};
};

TEST_F(ManifestRowsTest, EveryEntryNamesItsContent) {
  ASSERT_TRUE(insertManifestRows(*lease(), 1, entries_, EntryContentIds({10, 11, 10})).ok());
  EXPECT_EQ(count("SELECT count(*) FROM ContentManifest WHERE VersionId = 1"), 3);
  EXPECT_EQ(count("SELECT ContentId FROM ContentManifest WHERE Path = 'dir/b.bin'"), 11);
  EXPECT_EQ(count("SELECT ContentId FROM ContentManifest WHERE Path = 'c.txt'"), 10);
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
}

// A reference to nothing fails the whole insert, and the connection goes
// back to the pool with its foreign keys enforced.
TEST_F(ManifestRowsTest, ABrokenReferenceInsertsNothing) {
  struct Case {
    const char* name;
    std::int64_t version;
    EntryContentIds ids;
    const char* error;
  };
  const Case cases[] = {
      {"entry without an id", 1, EntryContentIds({10, std::nullopt, 10}),
       "Missing content for dir/b.bin"},
      {"id of no content row", 1, EntryContentIds({10, 99, 10}), "FOREIGN KEY constraint failed"},
      {"no such version", 7, EntryContentIds({10, 11, 10}), "FOREIGN KEY constraint failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(insertManifestRows(*lease(), tc.version, entries_, tc.ids).message(), tc.error);
    EXPECT_EQ(count("SELECT count(*) FROM ContentManifest"), 0);
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  }
}

}  // namespace
}  // namespace orvod
