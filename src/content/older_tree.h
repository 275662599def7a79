// The older complete tree a write-out takes files from (content/tree_reuse.h),
// with the rows its version names, which the write-out walks beside the new
// version's. An update reads it on a thread of its own while the new
// manifest is fetched and matched, so that working out what the two
// versions share costs that step nothing, and hands it on to its write-out
// with its early takes; a write-out without them reads it itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/tree_reuse.h"
#include "core/error.h"

namespace orvod {

class OperationControl;
namespace sql {
class Connection;
class Database;
}  // namespace sql

class OlderTree {
 public:
  struct Row {
    std::string_view path;
    std::int64_t contentId = 0;
  };

  // The tree TreeReuse::find() gives for a version other than `versionId`,
  // with its version's rows in path order, byte by byte, each path once,
  // and its sizes file read; nothing when no tree is complete. SQLite puts
  // a path stored as a BLOB after every text; such a row, out of that
  // order, is left out: its file is never lent.
  static Result<std::optional<OlderTree>> read(sql::Connection& conn, std::int64_t versionId,
                                               const std::filesystem::path& cacheRoot);
  // The rows and sizes file of the tree `source` found.
  static Result<OlderTree> read(sql::Connection& conn, TreeReuse source);

  std::size_t rowCount() const { return rows_.size(); }
  Row row(std::size_t i) const;
  // The row at `path`, if there is one (a search of the sorted rows).
  std::optional<std::size_t> rowAt(std::string_view path) const;
  TreeReuse& source() { return source_; }

 private:
  explicit OlderTree(TreeReuse source) : source_(std::move(source)) {}

  TreeReuse source_;
  std::string paths_;  // every row's path, one after the other
  struct Stored {
    std::size_t end = 0;  // of the row's path in paths_
    std::int64_t contentId = 0;
  };
  std::vector<Stored> rows_;
};

// OlderTree::read() for a version not made yet, on a thread of its own with
// a connection of `db`'s (a cancel of `ops` interrupts it). Nothing at all
// under an empty `cacheRoot`.
std::future<Result<std::optional<OlderTree>>> readOlderTreeAside(
    OperationControl& ops, std::shared_ptr<sql::Database> db, std::filesystem::path cacheRoot);

}  // namespace orvod
