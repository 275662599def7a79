#include "content/install_space.h"

#include <algorithm>
#include <string_view>

#include "content/tree_reuse.h"
#include "download/extract_path.h"
#include "sql/db.h"
#include "sys/numbers.h"

namespace orvod {
Result<std::int64_t> presentTreeBytes(sql::Connection& conn, std::int64_t versionId,
                                      const std::vector<ManifestEntry>& entries,
                                      const ContentIdMap& contentIds,
                                      const std::filesystem::path& cacheRoot,
                                      SharedFiles* shared) {
  // The stored entries in path order, each path once (its first entry).
  struct Stored {
    std::string_view path;
    std::int64_t contentId;
    bool lent = false;
  };
  std::vector<Stored> stored;
  stored.reserve(entries.size());
  for (const auto& e : entries) {
    const auto id = contentIds.find(e.hashHex);
    if (id != contentIds.end()) stored.push_back({e.path, id->second});
  }
  const auto byPath = [](const Stored& a, const Stored& b) { return a.path < b.path; };
  std::stable_sort(stored.begin(), stored.end(), byPath);
  stored.erase(std::unique(stored.begin(), stored.end(),
                           [](const Stored& a, const Stored& b) { return a.path == b.path; }),
               stored.end());

  // The rows of the tree the write-out will take files from, in the same
  // order (the index's: SQLite compares paths as bytes, as string_view does).
  auto reuse = TreeReuse::find(conn, versionId, cacheRoot);
  if (reuse) {
    auto rows = conn.prepare(
        "SELECT Path, ContentId FROM ContentManifest WHERE VersionId = ? ORDER BY Path");
    if (!rows.ok()) return rows.error();
    rows->bindInt(1, reuse->versionId());
    auto next = stored.begin();
    for (;;) {
      auto more = rows->step();
      if (!more.ok()) return more.error();
      if (!*more) break;
      const std::string_view path = rows->columnTextView(0);
      next = std::lower_bound(next, stored.end(), Stored{.path = path, .contentId = 0}, byPath);
      if (next != stored.end() && next->path == path && next->contentId == rows->columnInt64(1)) {
        next->lent = true;
      }
    }
  }

  if (shared != nullptr && reuse) {
    for (const Stored& file : stored) {
      if (file.lent && isCleanRelativePath(file.path)) {
        shared->files.push_back({std::string(file.path), file.contentId});
      }
    }
    shared->source = std::move(reuse);
  }

  auto sizeOf = conn.prepare("SELECT Size FROM Content WHERE Id = ?");
  if (!sizeOf.ok()) return sizeOf.error();
  std::int64_t total = 0;
  for (const Stored& file : stored) {
    if (file.lent) continue;
    sizeOf->bindInt(1, file.contentId);
    auto found = sizeOf->step();
    if (!found.ok()) return found.error();
    if (*found) total = sumOfSizes({total, sizeOf->columnInt64(0)});
    sizeOf->reset();
  }
  return total;
}

std::int64_t manifestInstallBytes(std::int64_t streamBytes, std::int64_t presentTreeBytes) {
  if (streamBytes <= 0) return 0;
  return sumOfSizes({streamBytes, streamBytes, streamBytes, presentTreeBytes});
}

std::int64_t zipInstallBytes(std::int64_t incoming, std::int64_t total) {
  if (total <= 0) return 0;
  return sumOfSizes({incoming, total, total});
}

}  // namespace orvod
