// The sizes of the content rows a tree of the content cache was written
// from, kept in a file beside the tree ("<tree>.sizes"). A later version's
// write-out checks each file it takes from the tree against its row's size;
// with this file it does so without reading every row of the database, which
// would cost more than all the rest of an update.
//
// Content rows never change and their ids are never given again, so a size
// recorded for an id holds for as long as the row exists. The file is
// removed before its tree is rebuilt and written before the tree's stamp, so
// a complete tree's file is complete too; a missing or malformed one only
// means the sizes are read from the database instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvod {

// One thread at a time: the first look after an add sorts the list.
class TreeSizes {
 public:
  // A content id added again takes the later size.
  void add(std::int64_t contentId, std::int64_t size) {
    sizes_.emplace_back(contentId, size);
    sorted_ = false;
  }
  // Once everything is added.
  std::optional<std::int64_t> of(std::int64_t contentId) const;
  std::size_t count() const;

  // Writes the file of the tree `treeDir` of `versionId` under a temporary
  // name, then renames it into place.
  Error save(const std::filesystem::path& treeDir, std::int64_t versionId) const;
  // The file of `treeDir`, when it is there, well-formed and of `versionId`.
  static std::optional<TreeSizes> load(const std::filesystem::path& treeDir,
                                       std::int64_t versionId);

 private:
  // By content id when sorted_; sorted, and duplicates dropped, when asked.
  mutable std::vector<std::pair<std::int64_t, std::int64_t>> sizes_;
  mutable bool sorted_ = true;
  // Once sorted, when the ids lie close together: 1 + the position in
  // sizes_ of id (first id + i) at i, 0 where there is none.
  mutable std::vector<std::uint32_t> byId_;
  void sort() const;
  // Makes byId_ for the sorted list, when the ids lie close enough.
  void index() const;
};

std::filesystem::path treeSizesPath(const std::filesystem::path& treeDir);

// The name of the tree an entry of the content cache belongs to: the entry's
// own name for a tree, the tree's for its sizes file.
std::string_view treeOfCacheEntry(std::string_view name);

}  // namespace orvod
