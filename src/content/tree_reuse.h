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

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "content/tree_sizes.h"
#include "sys/dir_chain.h"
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
  // can be read (content/tree_sizes.h); read at the first call, which must
  // come before place() runs on another thread.
  const TreeSizes* sizes();

  // Puts the old tree's file at `rel` into `tree` at the same path when it
  // passes the checks above and a clone or link succeeds; false, with
  // nothing left at `rel`, otherwise. `rel` must be new in `tree`. Calls on
  // different lanes (0 or 1) may run at once; each lane keeps its own open
  // directories and counts.
  bool place(ExtractTree& tree, const std::string& rel, std::int64_t size, int lane = 0);

  // Once no place() runs any more:
  std::int64_t clones() const { return lanes_[0].clones + lanes_[1].clones; }
  std::int64_t links() const { return lanes_[0].links + lanes_[1].links; }
  // Files that passed the checks but could not be cloned or linked.
  std::int64_t failures() const { return lanes_[0].failures + lanes_[1].failures; }

 private:
  TreeReuse(std::int64_t versionId, std::string root, const struct stat& stamp);

  // Whether the file looked at in `st` may stand for a row of `size` bytes.
  bool trusted(const struct stat& st, std::int64_t size) const;

  struct Lane {
    std::int64_t clones = 0;
    std::int64_t links = 0;
    std::int64_t failures = 0;
    bool tryClones = true;  // until a clone is refused and a link works
    UniqueFd rootFd;
    DirChain dirs;
  };

  // A descriptor of the old tree's directory `rel` ("" for its root), each
  // step opened without following a link; -1 when it cannot be opened. The
  // directories on the way are kept: files come directory by directory.
  int sourceDir(Lane& lane, std::string_view rel);

  std::int64_t versionId_;
  std::string root_;
  bool sizesRead_ = false;
  std::optional<TreeSizes> sizes_;
  timespec stampTime_;
  mode_t fileMode_;
  std::array<Lane, 2> lanes_;
};

}  // namespace orvod
