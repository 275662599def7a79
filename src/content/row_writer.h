// Writes stored content rows out to files through a FileWriter: decoded
// when compressed, from SQLite's own copy when large, and a slice at a time
// when too large to hold, so that no file is ever held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sql/db.h"

namespace orvod {

class FileWriter;
class TreeSizes;

// The file data a write-out's FileWriter queues ahead of its writes.
inline constexpr std::size_t kWriteAhead = 16u << 20;

// A row of Content as a query gives it: its compression code, its size and
// its data, valid until the query's next step. The data is empty for a file
// read in slices (compression 0, from kSlicedFileFrom on), which is read
// from the row itself as it is written.
struct StoredRow {
  std::int64_t code = 0;
  std::int64_t size = 0;
  std::span<const std::uint8_t> data;
};

class RowWriter {
 public:
  // Writes through `writer` (whose queue holds kWriteAhead); with `sizes`,
  // the size of each row written is added to it.
  static Result<RowWriter> prepare(sql::Connection& conn, FileWriter& writer, TreeSizes* sizes);

  // Row `id` on its own, its data valid until the next call; nothing when
  // the row is gone.
  Result<std::optional<StoredRow>> read(std::int64_t id);

  // Writes row `id` to `rel` (a checked path under the writer's root; `path`
  // names the file in the log), read here unless `row` holds it: beside the
  // writer's thread when `beside` (nothing queued concerns `rel`). A row that
  // is gone has nothing to write; one whose data does not decode is logged
  // and skipped.
  Error write(std::string rel, std::string_view path, std::int64_t id, std::optional<StoredRow> row,
              bool beside);

 private:
  RowWriter(sql::Connection& conn, FileWriter& writer, TreeSizes* sizes, sql::Statement row)
      : conn_(conn), writer_(writer), sizes_(sizes), row_(std::move(row)) {}

  sql::Connection& conn_;
  FileWriter& writer_;
  TreeSizes* sizes_;
  sql::Statement row_;
};

}  // namespace orvod
