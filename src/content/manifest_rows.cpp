#include "content/manifest_rows.h"

#include "sql/db.h"

namespace orvod {
namespace {

// Counts the version's manifest rows that name a content row or a version
// that does not exist. The content ids are read from the Hash index, which
// lists every row (the column is NOT NULL), not from the table.
constexpr std::string_view kDanglingSql =
    "SELECT count(*) FROM ContentManifest WHERE VersionId = ?1\n"
    "\t AND (ContentId NOT IN (SELECT +Id FROM Content)\n"
    "\t   OR NOT EXISTS (SELECT 1 FROM ContentVersion WHERE Id = ?1))";

}  // namespace

Error insertManifestRows(sql::Connection& conn, std::int64_t versionId,
                         const std::vector<ManifestEntry>& entries,
                         const ContentIdMap& contentIds) {
  // Enforced, the foreign key would look up each row's content in its
  // table, whose leaf pages hold the files' first bytes: a 16 KiB page read
  // per row, most of an update's time in this step. The references are
  // checked once at the end instead, within the write transaction, so that
  // nothing can delete what they name before the commit.
  sql::ForeignKeysOff unchecked(conn);
  auto tx = conn.begin();
  if (!tx.ok()) return tx.error();
  auto insert =
      conn.prepare("INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (?, ?, ?)");
  if (!insert.ok()) return insert.error();
  for (const auto& e : entries) {
    const auto it = contentIds.find(e.hashHex);
    if (it == contentIds.end()) return Error(ErrorKind::NotFound, "Missing content for " + e.path);
    insert->bindAll(versionId, e.path, it->second);
    if (auto err = insert->run(); !err.ok()) return err;
  }
  auto dangling = conn.queryInt64(kDanglingSql, versionId);
  if (!dangling.ok()) return dangling.error();
  if (dangling->value_or(0) != 0) return Error::make("FOREIGN KEY constraint failed");
  return tx->commit();
}

}  // namespace orvod
