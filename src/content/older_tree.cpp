/*
 * Loads the paths and content ids of the version behind a reusable tree into compact, strictly
 * ascending rows. All paths share one string and each row stores only where its path ends, so its
 * start comes from the row before. The binary search relies on the order that reading enforces.
 */
#include "content/older_tree.h"

#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/interrupt_on_cancel.h"

namespace orvod {

Result<std::optional<OlderTree>> OlderTree::read(sql::Connection& conn, std::int64_t versionId,
                                                 const std::filesystem::path& cacheRoot) {
  auto reuse = TreeReuse::find(conn, versionId, cacheRoot);
  // Finding no tree is a success with an empty optional; only a failed read is an error.
  if (!reuse) return std::optional<OlderTree>();
  auto tree = read(conn, std::move(*reuse));
  if (!tree.ok()) return tree.error();
  return std::optional<OlderTree>(std::move(*tree));
}

Result<OlderTree> OlderTree::read(sql::Connection& conn, TreeReuse source) {
  OlderTree out(std::move(source));
  (void)out.source_.sizes();
  auto rows =
      conn.prepare("SELECT Path, ContentId FROM ContentManifest WHERE VersionId = ? ORDER BY Path");
  if (!rows.ok()) return rows.error();
  rows->bindInt(1, out.source_.versionId());
  for (;;) {
    auto more = rows->step();
    if (!more.ok()) return more.error();
    if (!*more) break;
    const std::string_view path = rows->columnTextView(0);
    // The walks beside these rows and the searches of them need every path
    // after the one before.
    if (!out.rows_.empty() && path <= out.row(out.rows_.size() - 1).path) continue;
    out.paths_ += path;
    out.rows_.push_back({out.paths_.size(), rows->columnInt64(1)});
  }
  return out;
}

// Paths "a" and "bc" are stored as "abc" with ends 1 and 3, so row 1 is the two bytes from offset
// 1. The view points into paths_ and must not be kept once the tree is moved or destroyed.
OlderTree::Row OlderTree::row(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : rows_[i - 1].end;
  return {std::string_view(paths_).substr(begin, rows_[i].end - begin), rows_[i].contentId};
}

std::optional<std::size_t> OlderTree::rowAt(std::string_view path) const {
  std::size_t lo = 0, hi = rows_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (row(mid).path < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The search stops at the first path not below the one sought, which may be past the last row,
  // so the bound is tested before the row is read.
  if (lo == rows_.size() || row(lo).path != path) return std::nullopt;
  return lo;
}

std::future<Result<std::optional<OlderTree>>> readOlderTreeAside(
    OperationControl& ops, std::shared_ptr<sql::Database> db, std::filesystem::path cacheRoot) {
  // The task shares ownership of the database but only refers to ops, which must outlive it.
  return std::async(std::launch::async, [&ops, db = std::move(db), root = std::move(cacheRoot)]()
                                            -> Result<std::optional<OlderTree>> {
    if (root.empty()) return std::optional<OlderTree>();
    auto lease = db->acquire();
    if (!lease.ok()) return lease.error();
    InterruptOnCancel interrupt(ops, **lease);
    // Id 0 is never given: no version is left out.
    return OlderTree::read(**lease, 0, root);
  });
}

}  // namespace orvod
