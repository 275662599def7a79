// Which manifest entries name stored content: the same answer whether the
// content table is read whole beside the sorted digests or searched entry
// by entry.
#include "content/content_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "content/blake2b.h"
#include "content/content_schema.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "support/temp_dir.h"

namespace orvod {
namespace {

// A digest of `bytes` bytes of `fill`, the last one `last` when given.
std::vector<std::uint8_t> digestOf(std::uint8_t fill, std::size_t bytes = 32, int last = -1) {
  std::vector<std::uint8_t> out(bytes, fill);
  if (last >= 0) out.back() = static_cast<std::uint8_t>(last);
  return out;
}

ManifestEntry entryFor(std::string path, std::uint8_t fill, std::size_t bytes = 32,
                       int last = -1) {
  return ManifestEntry{.path = std::move(path), .hashBuf = digestOf(fill, bytes, last)};
}

TEST(ContentLookup, BothWaysFindTheSameRows) {
  test::TempDir dir;
  auto db = sql::Database::open(dir / "content.db", {});
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->acquire();
  ASSERT_TRUE(conn.ok());
  sql::Connection& c = **conn;
  ASSERT_TRUE(c.exec(kContentSchemaSql).ok());
  // Digests 0x10.., 0x30.., 0x30..01 (the same up to its last byte) and
  // 0x50.. are stored, plus rows no entry can name: a digest kept as text
  // and one of another length.
  for (const auto& [id, fill, last] :
       {std::tuple{5, 0x30, -1}, {7, 0x10, -1}, {9, 0x50, -1}, {13, 0x30, 0x01}}) {
    ASSERT_TRUE(c.execute("INSERT INTO Content (Id, Hash, Size, Compression, Data) "
                          "VALUES (?1, ?2, 1, 0, x'00')",
                          id, digestOf(static_cast<std::uint8_t>(fill), 32, last))
                    .ok());
  }
  ASSERT_TRUE(c.exec("INSERT INTO Content (Id, Hash, Size, Compression, Data) VALUES "
                     "(11, CAST(zeroblob(32) AS TEXT), 1, 0, x'00'), "
                     "(12, x'2020', 1, 0, x'00')")
                  .ok());

  const std::vector<ManifestEntry> entries = {
      entryFor("a", 0x50),
      entryFor("missing", 0x40),
      entryFor("b", 0x10),
      entryFor("again-b", 0x10),
      entryFor("missing-again", 0x40),
      entryFor("short", 0x20, 2),  // the bytes of row 12, but no digest
      entryFor("zeros", 0x00),     // row 11's bytes, as text
      entryFor("c", 0x30),
      entryFor("c-but-last", 0x30, 32, 0x02),
      entryFor("c-last-1", 0x30, 32, 0x01),
  };
  const EntryContentIds wantIds(std::vector<std::optional<std::int64_t>>{
      9, std::nullopt, 7, 7, std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt, 13});
  const std::vector<std::uint32_t> wantMissing = {1, 4, 5, 6, 8};

  struct Case {
    const char* name;
    std::int64_t idsGiven;  // the AUTOINCREMENT counter: small reads the table whole
  };
  for (const Case& tc : {Case{"table read whole", 13}, Case{"searched entry by entry", 1000}}) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(
        c.execute("UPDATE sqlite_sequence SET seq = ? WHERE name = 'Content'", tc.idsGiven).ok());
    EntryContentIds ids;
    std::vector<std::uint32_t> missing;
    ASSERT_TRUE(findStoredContent(c, entries, ids, missing).ok());
    EXPECT_EQ(ids, wantIds);
    EXPECT_EQ(missing, wantMissing);
  }
}

}  // namespace
}  // namespace orvod
