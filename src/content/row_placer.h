// What a write-out does with each file of the version it writes: takes it
// from the older tree that lends files (a link or clone, by the writer's
// taker) when that tree holds the same content row at the same path, or
// writes it from the database; and, once every row is in, writes the files
// the taker declined and removes the files taken early that no row claimed.
//
// A path met a second time is written, and a file taken for it removed
// first, so that the writer never writes through a link into the older
// tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content/row_writer.h"
#include "core/error.h"

namespace orvod {

class FileWriter;
class OlderTree;
class TreeSizes;

// One row of the version's files, in path order: its path and content row,
// and that row's columns where the query joined them (their data left unread
// where the older tree lends files).
struct VersionFile {
  std::string_view path;
  std::int64_t contentId = 0;
  std::optional<StoredRow> joined;
};

class RowPlacer {
 public:
  // Places files under `target` through `writer` (whose taker takes from
  // `older`'s tree, when there is one) and `rows`. `earlyTaken` lists the
  // rows of `older` whose files are in the target already, taken early; with
  // `sizes`, the size of each file's row is added to it.
  RowPlacer(std::string target, OlderTree* older, const std::vector<std::size_t>* earlyTaken,
            FileWriter& writer, RowWriter& rows, TreeSizes* sizes);

  // The next row.
  Error place(const VersionFile& file);
  // After the last row: writes what could not be taken, unless a later row
  // wrote its path, and removes what was taken early for no row.
  Error finish();

  // Whether the file the writer's taker is given with `token` was taken
  // early: it is in place already.
  static bool inPlaceAlready(std::int64_t token);

 private:
  // The older tree's row at `path`, if it has one: walked to, as the rows
  // come in its order.
  std::optional<std::size_t> olderRowAt(std::string_view path);

  const std::string target_;
  OlderTree* const older_;
  const TreeSizes* const oldSizes_;
  FileWriter& writer_;
  RowWriter& rows_;
  TreeSizes* const sizes_;

  // By the older tree's row: whether its file was taken early, and if so,
  // whether a row of this version was met at its path yet.
  enum Early : std::uint8_t { kNotEarly, kEarly, kEarlyMet };
  std::vector<Early> takenEarly_;
  std::size_t olderAt_ = 0;
  // The content rows of the files offered to the writer for taking, in case
  // it declines; a file's token is its place here, doubled, plus one for a
  // file taken early. (Such a file's path is its entry's own.)
  std::vector<std::int64_t> offered_;
  // Every path met, and whether its file was offered for taking. Its paths
  // and entries come from one arena, released at once: none goes before the
  // end.
  std::pmr::monotonic_buffer_resource seenArena_;
  std::pmr::unordered_map<std::pmr::string, bool> seen_;
  // Paths offered for taking and then written by a later row.
  std::unordered_set<std::string> superseded_;
};

}  // namespace orvod
