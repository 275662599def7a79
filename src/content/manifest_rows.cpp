#include "content/manifest_rows.h"

#include <algorithm>

#include "sql/db.h"

namespace orvod {
namespace {

// Whether every id of `named` (sorted, distinct) is the id of a content row.
// SQLite reads the ids from the Hash index, which lists every row (the
// column is NOT NULL) in far fewer pages than the table, whose leaf pages
// hold the files' first bytes. Sorting them here costs less than the
// temporary index SQLite would build for a NOT IN over them.
Result<bool> allContentExists(sql::Connection& conn, const std::vector<std::int64_t>& named) {
  auto stmt = conn.prepare("SELECT Id FROM Content");
  if (!stmt.ok()) return stmt.error();
  std::vector<std::int64_t> stored;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return more.error();
    if (!*more) break;
    stored.push_back(stmt->columnInt64(0));
  }
  std::sort(stored.begin(), stored.end());
  return std::includes(stored.begin(), stored.end(), named.begin(), named.end());
}

}  // namespace

Error insertManifestRows(sql::Connection& conn, std::int64_t versionId,
                         const std::vector<ManifestEntry>& entries,
                         const EntryContentIds& contentIds) {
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
  std::vector<std::int64_t> named;
  named.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestEntry& e = entries[i];
    const auto id = contentIds.of(i);
    if (!id) return Error(ErrorKind::NotFound, "Missing content for " + e.path);
    // The entries outlive the statement: their paths need no copy.
    insert->bindInt(1, versionId).bindTextRef(2, e.path).bindInt(3, *id);
    if (auto err = insert->run(); !err.ok()) return err;
    named.push_back(*id);
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  auto version = conn.queryInt64("SELECT Id FROM ContentVersion WHERE Id = ?", versionId);
  if (!version.ok()) return version.error();
  auto exists = allContentExists(conn, named);
  if (!exists.ok()) return exists.error();
  if (!version->has_value() || !*exists) return Error::make("FOREIGN KEY constraint failed");
  return tx->commit();
}

}  // namespace orvod
