#include "content/row_writer.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "content/decode.h"
#include "content/file_slices.h"
#include "content/file_writer.h"
#include "content/tree_sizes.h"
#include "core/log.h"

namespace orvod {
namespace {

// One row on its own; its data only when it is not read in slices (?2 is
// the size from which a stored file is).
constexpr std::string_view kRowSql =
    "SELECT Compression, Size, CASE WHEN Compression != 0 OR Size < ?2 THEN Data END\n"
    "\t\t FROM Content WHERE Id = ?1";

// Writes the stored file of row `id` (compression 0) through `writer` a
// slice at a time, so that a large file is never held whole. With `beside`
// (nothing queued concerns `rel`), the calling thread writes it itself beside
// the writer's, a slice whenever the writer is behind, so that both write
// while it goes through.
Error writeInSlices(sql::Connection& conn, FileWriter& writer, std::string rel, std::int64_t id,
                    bool beside) {
  auto blob = conn.openBlob("Content", "Data", id, false);
  if (!blob.ok()) return blob.error();
  const std::uint64_t size = blob->size();
  if (size == 0) return writer.write(std::move(rel), {});
  if (beside) {
    auto shared = std::make_shared<sql::Blob>(std::move(*blob));
    writer.writeBesideInSlices(std::move(rel), size,
                               [shared](std::uint64_t off, std::span<std::uint8_t> into) {
                                 return shared->read(into, off);
                               });
    return {};
  }
  for (std::uint64_t off = 0; off < size;) {
    Bytes slice(static_cast<std::size_t>(std::min<std::uint64_t>(kFileSlice, size - off)));
    if (auto err = blob->read(slice, off); !err.ok()) return err;
    const bool first = off == 0;
    off += slice.size();
    if (auto err = writer.writeSlice(rel, std::move(slice), first, off == size); !err.ok()) {
      return err;
    }
  }
  return {};
}

// The decoded bytes of one row, or nothing when the row is to be skipped
// (the reason is logged). Code 0 hands the row's own bytes through.
std::optional<Bytes> decodeRow(std::int64_t code, std::span<const std::uint8_t> data,
                               std::string_view path) {
  switch (code) {
    case 1: {
      auto out = inflateRaw(data);
      if (!out.ok()) {
        logf("deflate error for {}: {}", path, out.error().message());
        return std::nullopt;
      }
      return std::move(*out);
    }
    case 2: {
      auto out = zstdDecompress(data);
      if (!out.ok()) {
        if (out.error().is(ErrorKind::Other)) {
          logf("zstd init error for {}: {}", path, out.error().message());
        } else {
          logf("zstd error for {}: {}", path, out.error().message());
        }
        return std::nullopt;
      }
      return std::move(*out);
    }
    default:
      logf("unknown compression {} for {}", code, path);
      return std::nullopt;
  }
}

}  // namespace

Result<RowWriter> RowWriter::prepare(sql::Connection& conn, FileWriter& writer, TreeSizes* sizes) {
  auto row = conn.prepare(kRowSql);
  if (!row.ok()) return row.error();
  row->bindInt(2, static_cast<std::int64_t>(kSlicedFileFrom));
  return RowWriter(conn, writer, sizes, std::move(*row));
}

Result<std::optional<StoredRow>> RowWriter::read(std::int64_t id) {
  row_.reset();
  row_.bindInt(1, id);
  auto found = row_.step();
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<StoredRow>();
  return std::optional<StoredRow>(
      StoredRow{row_.columnInt64(0), row_.columnInt64(1), row_.columnBlobView(2)});
}

Error RowWriter::write(std::string rel, std::string_view path, std::int64_t id,
                       std::optional<StoredRow> row, bool beside) {
  if (!row) {
    auto stored = read(id);
    if (!stored.ok()) return stored.error();
    if (!*stored) return {};
    row = **stored;
  }
  if (sizes_ != nullptr) sizes_->add(id, row->size);
  if (row->code == 0 && row->size >= static_cast<std::int64_t>(kSlicedFileFrom)) {
    const bool itself = beside && !writer_.writingBeside();
    return writeInSlices(conn_, writer_, std::move(rel), id, itself);
  }
  const auto hand = [&](Bytes bytes) {
    return beside ? writer_.writeBeside(std::move(rel), std::move(bytes))
                  : writer_.write(std::move(rel), std::move(bytes));
  };
  if (row->code != 0) {
    auto decoded = decodeRow(row->code, row->data, path);
    if (!decoded) return {};
    return hand(std::move(*decoded));
  }
  if (row->data.size() >= kWriteAhead / 4) {
    // Large rows are written from SQLite's own copy, not a second one.
    return writer_.writeAndWait(std::move(rel), row->data);
  }
  return hand(Bytes(row->data.begin(), row->data.end()));
}

}  // namespace orvod
