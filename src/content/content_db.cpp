#include "content/content_db.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "content/content_schema.h"
#include "content/tree_sizes.h"
#include "core/log.h"
#include "core/strings.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "sys/dir_list.h"
#include "sys/file_lock.h"
#include "sys/numbers.h"
#include "sys/own_files.h"
#include "sys/trash.h"

namespace orvod {
namespace {

using SysClock = std::chrono::system_clock;

// The Hash of a version whose install is still under way; the real manifest
// digest replaces it when the install completes.
constexpr std::array<std::uint8_t, 32> kUnderWayHash{};

// Deletes the content rows no manifest row names. The ids come from the
// Hash index, which lists every row (the column is NOT NULL), instead of the
// table, whose leaf pages hold the files' first bytes. It runs with foreign
// keys off (see deleteVersions): checked, the deletion of each row would
// scan the whole manifest table for rows naming it, since no index leads
// there (about 2 ms a row at 40,000 manifest rows, so minutes to cull a
// large version); the rows it deletes are by its own condition named by
// none, within the same transaction.
constexpr std::string_view kSweepUnusedContent =
    "DELETE FROM Content WHERE Id IN (SELECT +Id FROM Content\n"
    "\t WHERE +Id NOT IN (SELECT ContentId FROM ContentManifest))";

// Deletes the versions `ids` with the rows that name them, as the schema's
// cascades would, then the content no version names any more. Meant for a
// transaction opened under sql::ForeignKeysOff, which the sweep needs.
// Counts what was deleted into `versions` and `contents`.
Error deleteVersions(sql::Connection& conn, std::span<const std::int64_t> ids,
                     std::int64_t* versions = nullptr, std::int64_t* contents = nullptr) {
  constexpr std::array<std::string_view, 4> kDeletes = {
      "DELETE FROM ContentManifest WHERE VersionId = ?",
      "DELETE FROM ContentEngineDependency WHERE VersionId = ?",
      "DELETE FROM RunningClient WHERE UsedVersion = ?",
      "DELETE FROM ContentVersion WHERE Id = ?",
  };
  for (const std::int64_t id : ids) {
    for (const std::string_view sql : kDeletes) {
      if (auto err = conn.execute(sql, id); !err.ok()) return err;
    }
    if (versions != nullptr) *versions += conn.changes();
  }
  if (auto err = conn.exec(kSweepUnusedContent); !err.ok()) return err;
  if (contents != nullptr) *contents += conn.changes();
  return {};
}

// Parses "YYYY-MM-DD HH:MM:SS" (what datetime('now') writes) as UTC.
std::optional<SysClock::time_point> parseSqliteDatetime(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  namespace chr = std::chrono;
  const chr::year_month_day date{chr::year(num(0, 4)), chr::month(static_cast<unsigned>(num(5, 2))),
                                 chr::day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return chr::sys_days(date) + chr::hours(h) + chr::minutes(m) + chr::seconds(s);
}

std::int64_t findBy(sql::Connection& conn, std::string_view sql, std::string_view hex) {
  if (hex.empty()) return 0;
  const auto bytes = decodeHexBytes(hex);
  if (!bytes.ok()) return 0;
  auto id = conn.queryInt64(sql, *bytes, kUnderWayHash);
  return id.ok() && id->has_value() ? **id : 0;
}

// A version still under way when its process died (killed, crashed, power
// lost) keeps its zero Hash for ever: nothing completes or discards it, and
// its content rows stay. At the first opening in a process no install of
// ours has begun, and with the base directory locked exclusively no other
// daemon runs there, so every such row is a leftover; drop it with its
// content, all or nothing. Failures leave the rows for the next process.
void discardLeftoverVersions(sql::Connection& conn) {
  sql::ForeignKeysOff unchecked(conn);
  auto tx = conn.begin();
  if (!tx.ok()) return;
  std::vector<std::int64_t> ids;
  {
    auto stmt = conn.prepare("SELECT Id FROM ContentVersion WHERE Hash = ?");
    if (!stmt.ok()) return;
    stmt->bindBlob(1, kUnderWayHash);
    for (;;) {
      auto more = stmt->step();
      if (!more.ok()) return;
      if (!*more) break;
      ids.push_back(stmt->columnInt64(0));
    }
  }
  if (ids.empty()) return;
  std::int64_t versions = 0, contents = 0;
  if (!deleteVersions(conn, ids, &versions, &contents).ok()) return;
  if (!tx->commit().ok()) return;
  logf("discarded {} unfinished content version(s) and {} unreferenced content row(s)", versions,
       contents);
}

// Removes what in `cacheRoot` belongs to no existing version. Nothing is
// removed unless the whole list of versions was read.
void removeOrphanTrees(sql::Connection& conn, const std::filesystem::path& cacheRoot,
                       Trash* trash) {
  if (cacheRoot.empty() || !isOwnDir(cacheRoot)) return;
  auto entries = listDir(cacheRoot);
  if (!entries.ok()) return;  // no cache yet
  std::unordered_set<std::string> live;
  auto stmt = conn.prepare("SELECT Id FROM ContentVersion");
  if (!stmt.ok()) return;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return;
    if (!*more) break;
    live.insert(std::to_string(stmt->columnInt64(0)));
  }
  std::int64_t removed = 0;
  for (const DirEntry& entry : *entries) {
    if (live.contains(std::string(treeOfCacheEntry(entry.name)))) continue;
    removeCacheTree(cacheRoot / entry.name, trash);
    ++removed;
  }
  if (removed > 0) logf("removed {} content-cache entr(ies) of no existing version", removed);
}

}  // namespace

void removeCacheTree(const std::filesystem::path& dir, Trash* trash) {
  if (!isOwnDir(dir.parent_path())) {
    logf("remove {}: {} is not a directory of ours, leaving it alone", dir.string(),
         dir.parent_path().string());
    return;
  }
  if (trash != nullptr) {
    trash->discard(dir);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) logf("remove {}: {}", dir.string(), ec.message());
}

Error ensureDb(DbSlot& slot, const std::filesystem::path& dbPath, bool fast,
               const std::filesystem::path& cacheRoot, BaseDirLock& baseLock, Trash* trash) {
  return slot.ensure([&](bool first) -> Result<std::shared_ptr<sql::Database>> {
    if (auto err = makeDirs(dbPath.parent_path(), 0755); !err.ok()) return err;
    // Taken before the first opening and kept for the process's life: a
    // version of ours can only be under way while the lock is held.
    if (auto err = baseLock.acquire(); !err.ok()) return err;
    auto db = sql::Database::open(dbPath, {.fast = fast});
    if (!db.ok()) return db.error();
    auto lease = (*db)->acquire();
    if (!lease.ok()) return lease.error();
    if (auto err = (*lease)->exec(kContentSchemaSql); !err.ok()) return err;
    if (first && baseLock.exclusive()) {
      discardLeftoverVersions(**lease);
      removeOrphanTrees(**lease, cacheRoot, trash);
    } else if (first) {
      logf("another daemon uses {}: leaving versions under way and content-cache entries alone",
           dbPath.parent_path().string());
    }
    if (auto err = baseLock.share(); !err.ok()) logf("{}", err.message());
    return std::move(*db);
  });
}

Result<std::shared_ptr<sql::Database>> requireDb(const DbSlot& slot) {
  auto db = slot.get();
  if (!db) return Error::make("Database not initialized");
  return db;
}

Result<std::int64_t> createContentVersion(const DbSlot& slot, std::span<const std::uint8_t> zipHash,
                                          std::string_view forkId, std::string_view forkVersion) {
  auto db = requireDb(slot);
  if (!db.ok()) return db.error();
  auto lease = (*db)->acquire();
  if (!lease.ok()) return lease.error();
  auto stmt = (*lease)->prepare(
      "INSERT INTO ContentVersion (Hash, ForkId, ForkVersion, LastUsed, ZipHash) "
      "VALUES (?, ?, ?, datetime('now'), ?)");
  if (!stmt.ok()) return stmt.error();
  stmt->bindBlob(1, kUnderWayHash);
  if (forkId.empty())
    stmt->bindNull(2);
  else
    stmt->bindText(2, forkId);
  if (forkVersion.empty())
    stmt->bindNull(3);
  else
    stmt->bindText(3, forkVersion);
  if (zipHash.empty())
    stmt->bindNull(4);
  else
    stmt->bindBlob(4, zipHash);
  if (auto err = stmt->run(); !err.ok()) return err;
  return (*lease)->lastInsertRowid();
}

std::int64_t findMatchingContentVersion(const DbSlot& slot, std::string_view manifestHashHex,
                                        std::string_view zipHashHex) {
  auto db = slot.get();
  if (!db) return 0;
  auto lease = db->acquire();
  if (!lease.ok()) return 0;
  // Of versions used within the same second (two installs of one build
  // overlapping), the newest: a choice that does not depend on how SQLite
  // sorts equal times. A version still under way is not there yet: its zip
  // digest is stored from the start, and another daemon on the base
  // directory would take its rows as they come in, an empty tree at first.
  if (auto id = findBy(**lease,
                       "SELECT Id FROM ContentVersion WHERE Hash = ? AND Hash <> ?\n"
                       "ORDER BY LastUsed DESC, Id DESC LIMIT 1",
                       manifestHashHex)) {
    return id;
  }
  return findBy(**lease,
                "SELECT Id FROM ContentVersion WHERE ZipHash = ? AND Hash <> ?\n"
                "ORDER BY LastUsed DESC, Id DESC LIMIT 1",
                zipHashHex);
}

void touchContentVersion(const DbSlot& slot, std::int64_t versionId) {
  auto db = slot.get();
  if (!db) return;
  auto lease = db->acquire();
  if (!lease.ok()) return;
  (void)(*lease)->execute("UPDATE ContentVersion SET LastUsed = datetime('now') WHERE Id = ?",
                          versionId);
}

void cullOldContentVersions(const DbSlot& slot, const std::filesystem::path& cacheRoot,
                            Trash* trash) {
  constexpr std::size_t kAlwaysKept = 3;
  constexpr auto kMaxAge = std::chrono::hours(24 * 30);

  auto db = slot.get();
  if (!db) return;
  auto lease = db->acquire();
  if (!lease.ok()) return;
  sql::Connection& conn = **lease;

  struct Row {
    std::int64_t id;
    SysClock::time_point lastUsed;
  };
  std::vector<Row> rows;
  const auto now = SysClock::now();
  {
    auto stmt = conn.prepare("SELECT Id, LastUsed FROM ContentVersion ORDER BY LastUsed DESC");
    if (!stmt.ok()) return;
    for (;;) {
      auto more = stmt->step();
      if (!more.ok()) return;  // judge nothing on a partial list
      if (!*more) break;
      if (stmt->isNull(0) || stmt->isNull(1)) continue;
      rows.push_back(
          {stmt->columnInt64(0), parseSqliteDatetime(stmt->columnTextView(1)).value_or(now)});
    }
  }
  if (rows.size() <= kAlwaysKept) return;

  const auto cutoff = now - kMaxAge;
  std::vector<std::int64_t> culled;
  for (std::size_t i = kAlwaysKept; i < rows.size(); ++i) {
    if (rows[i].lastUsed <= cutoff) culled.push_back(rows[i].id);
  }
  // With no version to delete there is nothing to sweep either: the sweep
  // reads every manifest row of every kept version, a cost that would grow
  // with the month of updates kept, at every install. What a failed discard
  // leaves (its version still under way) goes at the next start, or with
  // the next cull that deletes a version.
  if (culled.empty()) return;
  sql::ForeignKeysOff unchecked(conn);
  auto tx = conn.begin();
  if (!tx.ok()) return;
  if (!deleteVersions(conn, culled).ok() || !tx->commit().ok() || cacheRoot.empty()) return;
  // Ids are never reused, so nothing else will ever look for these trees.
  for (const std::int64_t id : culled) {
    removeCacheTree(cacheRoot / std::to_string(id), trash);
    removeCacheTree(treeSizesPath(cacheRoot / std::to_string(id)), trash);
  }
}

void discardContentVersion(const DbSlot& slot, std::int64_t versionId) {
  auto db = slot.get();
  if (!db) return;
  auto lease = db->acquire();
  if (!lease.ok()) return;
  sql::ForeignKeysOff unchecked(**lease);
  auto tx = (*lease)->begin();
  if (!tx.ok()) return;
  const std::int64_t ids[] = {versionId};
  if (deleteVersions(**lease, ids).ok()) (void)tx->commit();
}

}  // namespace orvod
