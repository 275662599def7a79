// Taking the files of an older, complete content tree into a new one by
// clone or hard link instead of writing them from the database again: an
// update changes a small share of the files, and rewriting the rest would cost
// as much time and disk as a fresh install.
//
// A file is taken only when it is certain to hold the bytes the new version
// names: the caller has matched the path and the content row in both
// versions' manifests, and here the file on disk must be a regular file of
// the row's size, with the mode the tree's own files get, and not modified
// after the old tree's stamp was written. Whatever fails, the caller writes
// the file from the database.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "content/tree_sizes.h"
#include "sys/posix_file.h"

namespace orvod {

class ExtractTree;
namespace sql {
class Connection;
}

class TreeReuse {
 public:
  // The most recently used version other than `versionId` whose directory
  // under `cacheRoot` is complete (its stamp holds its id); nothing when none
  // is, or when `cacheRoot` is empty.
  static std::optional<TreeReuse> find(sql::Connection& conn, std::int64_t versionId,
                                       const std::filesystem::path& cacheRoot);

  std::int64_t versionId() const { return versionId_; }
  // The sizes of the rows the old tree was written from, when its sizes file
  // could be read (content/tree_sizes.h).
  const TreeSizes* sizes() const { return sizes_ ? &*sizes_ : nullptr; }

  // Puts the old tree's file at `rel` into `tree` at the same path when it
  // passes the checks above and a clone or link succeeds; false, with
  // nothing left at `rel`, otherwise. `rel` must be new in `tree`.
  bool place(ExtractTree& tree, const std::string& rel, std::int64_t size);

  std::int64_t clones() const { return clones_; }
  std::int64_t links() const { return links_; }
  // Files that passed the checks but could not be cloned or linked.
  std::int64_t failures() const { return failures_; }

 private:
  TreeReuse(std::int64_t versionId, std::string root, const struct stat& stamp);

  // A descriptor of the old tree's directory `rel` ("" for its root), each
  // step opened without following a link; -1 when it cannot be opened. The
  // last one is kept: files come directory by directory.
  int sourceDir(std::string_view rel);

  std::int64_t versionId_;
  std::string root_;
  std::optional<TreeSizes> sizes_;
  timespec stampTime_;
  mode_t fileMode_;
  std::int64_t clones_ = 0;
  std::int64_t links_ = 0;
  std::int64_t failures_ = 0;
  bool tryClones_ = true;  // until a clone is refused and a link works
  UniqueFd rootFd_;
  std::string cachedRel_;
  UniqueFd cachedFd_;
};

}  // namespace orvod
