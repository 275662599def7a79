#include "content/install_space.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "content/tree_reuse.h"
#include "sql/db.h"
#include "sys/numbers.h"

namespace orvod {
Result<std::int64_t> presentTreeBytes(sql::Connection& conn, std::int64_t versionId,
                                      const std::vector<ManifestEntry>& entries,
                                      const ContentIdMap& contentIds,
                                      const std::filesystem::path& cacheRoot) {
  // Path -> content row of the tree the write-out will take files from.
  std::unordered_map<std::string, std::int64_t> lent;
  if (auto reuse = TreeReuse::find(conn, versionId, cacheRoot)) {
    auto rows = conn.prepare("SELECT Path, ContentId FROM ContentManifest WHERE VersionId = ?");
    if (!rows.ok()) return rows.error();
    rows->bindInt(1, reuse->versionId());
    for (;;) {
      auto more = rows->step();
      if (!more.ok()) return more.error();
      if (!*more) break;
      lent.emplace(rows->columnText(0), rows->columnInt64(1));
    }
  }

  auto sizeOf = conn.prepare("SELECT Size FROM Content WHERE Id = ?");
  if (!sizeOf.ok()) return sizeOf.error();
  std::unordered_set<std::string_view> seen;
  std::int64_t total = 0;
  for (const auto& e : entries) {
    const auto id = contentIds.find(e.hashHex);
    if (id == contentIds.end() || !seen.insert(e.path).second) continue;
    if (auto old = lent.find(e.path); old != lent.end() && old->second == id->second) continue;
    sizeOf->bindInt(1, id->second);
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
