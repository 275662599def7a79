#include "content/install_space.h"

#include <algorithm>
#include <string_view>

#include "download/extract_path.h"
#include "sql/db.h"
#include "sys/numbers.h"

namespace orvod {

Result<std::int64_t> presentTreeBytes(sql::Connection& conn,
                                      const std::vector<ManifestEntry>& entries,
                                      const EntryContentIds& contentIds, const OlderTree* older,
                                      std::vector<EarlyTakes::Shared>* shared) {
  // The stored entries in path order, each path once (its first entry).
  struct Stored {
    std::string_view path;
    std::int64_t contentId;
    bool lent = false;
    std::size_t olderRow = 0;  // the older tree's row at the path, when lent
  };
  std::vector<Stored> stored;
  stored.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const auto id = contentIds.of(i)) stored.push_back({entries[i].path, *id});
  }
  const auto byPath = [](const Stored& a, const Stored& b) { return a.path < b.path; };
  std::stable_sort(stored.begin(), stored.end(), byPath);
  stored.erase(std::unique(stored.begin(), stored.end(),
                           [](const Stored& a, const Stored& b) { return a.path == b.path; }),
               stored.end());

  // The older tree's rows come in the same order: one walk through both.
  if (older != nullptr) {
    auto next = stored.begin();
    for (std::size_t i = 0; i < older->rowCount() && next != stored.end(); ++i) {
      const OlderTree::Row row = older->row(i);
      while (next != stored.end() && next->path < row.path) ++next;
      if (next != stored.end() && next->path == row.path && next->contentId == row.contentId) {
        next->lent = true;
        next->olderRow = i;
      }
    }
  }

  if (shared != nullptr && older != nullptr) {
    for (const Stored& file : stored) {
      if (file.lent && isCleanRelativePath(file.path)) {
        shared->push_back({file.olderRow, file.contentId});
      }
    }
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
  // With a stream of 100 bytes and 30 present, the result is 330; without a stream size there is
  // no estimate, even if files are present.
  if (streamBytes <= 0) return 0;
  return sumOfSizes({streamBytes, streamBytes, streamBytes, presentTreeBytes});
}

std::int64_t zipInstallBytes(std::int64_t incoming, std::int64_t total) {
  // With 40 of 100 bytes still to come, the result is 240: only the download's share shrinks on a
  // resume.
  if (total <= 0) return 0;
  return sumOfSizes({incoming, total, total});
}

}  // namespace orvod
