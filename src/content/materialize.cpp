#include "content/materialize.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content/content_db.h"
#include "content/decode.h"
#include "content/early_takes.h"
#include "content/file_slices.h"
#include "content/file_writer.h"
#include "content/older_tree.h"
#include "content/target_locks.h"
#include "content/tree_reuse.h"
#include "content/tree_sizes.h"
#include "core/log.h"
#include "core/operation.h"
#include "core/stages.h"
#include "core/strings.h"
#include "download/extract_path.h"
#include "download/extract_tree.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "sql/interrupt_on_cancel.h"
#include "sys/file_lock.h"
#include "sys/own_files.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

// ?1 is the version written out; ?2 is 1 when an older tree lends its files,
// whose rows are then matched here, not in SQL: each row's data is left
// unread (NULL) and read on its own for the files that tree cannot lend.
// ?3 is the size from which a stored file is read in slices (its data left
// unread too); ?4 is 1 when the sizes of the rows the older tree was written
// from are known without reading the rows, which are then not read at all
// (their columns NULL). Content.Id is NULL where the row was not read or is
// missing. (The CASE, not a second ON term, keeps SQLite from looking the
// row up at all: a NULL key finds nothing at once.)
constexpr std::string_view kVersionFilesSql =
    "SELECT CASE WHEN ?2 = 0 AND (Content.Compression != 0 OR Content.Size < ?3)\n"
    "\t\t THEN Content.Data END, Content.Compression,\n"
    "\t\t Content.Size, ContentManifest.Path, ContentManifest.ContentId, Content.Id\n"
    "\t\t FROM ContentManifest\n"
    "\t\t LEFT JOIN Content ON Content.Id = CASE WHEN ?4 = 0 THEN ContentManifest.ContentId END\n"
    "\t\t WHERE ContentManifest.VersionId = ?1 AND ContentManifest.Path NOT LIKE '%/'";

// One row on its own; its data only when it is not read in slices (?2 as ?3
// above).
constexpr std::string_view kRowSql =
    "SELECT Compression, Size, CASE WHEN Compression != 0 OR Size < ?2 THEN Data END\n"
    "\t\t FROM Content WHERE Id = ?1";

// File data read ahead of the writes.
constexpr std::size_t kWriteAhead = 16u << 20;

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

bool stampMatches(const std::filesystem::path& stamp, std::int64_t versionId) {
  std::ifstream in(stamp, std::ios::binary);
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return trimSpace(text) == std::to_string(versionId);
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

Error rebuild(OperationControl& ops, const DbSlot& dbSlot, std::int64_t versionId,
              const std::filesystem::path& targetDir, const std::filesystem::path& cacheRoot,
              std::unique_ptr<EarlyTakes> early) {
  auto db = requireDb(dbSlot);
  if (!db.ok()) return db.error();

  ops.emit({.stage = stage::kExtractingContent, .message = "Извлечение контента на диск"});

  // The cache directory holding the tree is ours (its parent trusted): a
  // link there fails here. A link at the tree's own name is removed by
  // remove_all (not its target) and the tree made afresh. The sizes file
  // goes first: it must never describe another tree than the one there.
  if (auto err = makeOwnDirs(targetDir.parent_path()); !err.ok()) return err;
  std::error_code ec;
  const bool keepsSizes = !cacheRoot.empty();
  if (keepsSizes) std::filesystem::remove(treeSizesPath(targetDir), ec);
  std::filesystem::remove_all(targetDir, ec);
  if (ec) return Error(ErrorKind::Io, "remove " + targetDir.string() + ": " + ec.message());

  auto lease = (*db)->acquire();
  if (!lease.ok()) return lease.error();
  auto rows = (*lease)->prepare(kVersionFilesSql);
  if (!rows.ok()) return rows.error();
  InterruptOnCancel interrupt(ops, **lease);
  // The older tree files are taken from, with its rows: as the early takes
  // read them when they took from this very tree, read here otherwise; and
  // the files taken early, found in the tree it becomes.
  auto source = TreeReuse::find(**lease, versionId, cacheRoot);
  std::optional<OlderTree> olderRead;
  OlderTree* older = nullptr;
  std::optional<std::vector<std::size_t>> earlyTaken;
  if (early && source && early->sourceVersion() == source->versionId()) {
    earlyTaken = early->adopt();
    if (earlyTaken) older = &early->older();
  }
  if (!earlyTaken) {
    early.reset();
    ExtractTree tree(targetDir.string());
    if (auto err = tree.makeDir(""); !err.ok()) return err;
  }
  if (older == nullptr && source) {
    auto read = OlderTree::read(**lease, std::move(*source));
    if (!read.ok()) return read.error();
    older = &olderRead.emplace(std::move(*read));
  }
  TreeReuse* reuse = older != nullptr ? &older->source() : nullptr;
  const TreeSizes* oldSizes = reuse ? reuse->sizes() : nullptr;
  rows->bindInt(1, versionId);
  rows->bindInt(2, reuse ? 1 : 0);
  rows->bindInt(3, static_cast<std::int64_t>(kSlicedFileFrom));
  rows->bindInt(4, oldSizes != nullptr ? 1 : 0);
  // By the older tree's row: whether its file was taken early, and if so,
  // whether a row of this version was met at its path yet.
  enum Early : std::uint8_t { kNotEarly, kEarly, kEarlyMet };
  constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
  std::vector<Early> takenEarly(earlyTaken ? older->rowCount() : 0, kNotEarly);
  if (earlyTaken) {
    for (const std::size_t i : *earlyTaken) takenEarly[i] = kEarly;
  }
  auto rowStmt = (*lease)->prepare(kRowSql);
  if (!rowStmt.ok()) return rowStmt.error();
  rowStmt->bindInt(2, static_cast<std::int64_t>(kSlicedFileFrom));

  // Rows are read here and written by the writer's thread, which also takes
  // the reused files from the older tree; the count of written files drives
  // the progress messages.
  FileWriter writer(
      targetDir.string(), kWriteAhead, [&] { return ops.waitIfPausedOrCancelled(); },
      [&](std::int64_t written) {
        if (written % 200 == 0) {
          ops.emit({.stage = stage::kExtractingContent,
                    .message = fmt::format("Извлечено {} файлов", written)});
        }
      },
      [&](ExtractTree& into, const std::string& rel, std::int64_t size, std::int64_t token,
          int lane) {
        if ((token & 1) != 0) return true;  // taken early: in place already
        return reuse->place(into, rel, size, lane);
      });
  // The sizes of the rows this tree is written from, for the next version.
  TreeSizes sizes;

  // A stored row as the version query or the row query gives it.
  struct Stored {
    std::int64_t code, size;
    std::span<const std::uint8_t> data;  // empty for a file read in slices
  };
  // Row `id` on its own (its data valid until the next call); nothing when
  // it is gone.
  const auto readRow = [&](std::int64_t id) -> Result<std::optional<Stored>> {
    rowStmt->reset();
    rowStmt->bindInt(1, id);
    auto found = rowStmt->step();
    if (!found.ok()) return found.error();
    if (!*found) return std::optional<Stored>();
    return std::optional<Stored>(
        Stored{rowStmt->columnInt64(0), rowStmt->columnInt64(1), rowStmt->columnBlobView(2)});
  };
  // Writes the stored row `id` to `rel`, read here unless `row` holds it,
  // beside the writer's thread when `beside` (nothing queued concerns `rel`).
  // A row that is gone has nothing to write.
  const auto writeRow = [&](std::string rel, std::string_view path, std::int64_t id,
                            std::optional<Stored> row, bool beside) -> Error {
    if (!row) {
      auto stored = readRow(id);
      if (!stored.ok()) return stored.error();
      if (!*stored) return {};
      row = **stored;
    }
    if (keepsSizes) sizes.add(id, row->size);
    if (row->code == 0 && row->size >= static_cast<std::int64_t>(kSlicedFileFrom)) {
      const bool itself = beside && !writer.writingBeside();
      return writeInSlices(**lease, writer, std::move(rel), id, itself);
    }
    const auto hand = [&](Bytes bytes) {
      return beside ? writer.writeBeside(std::move(rel), std::move(bytes))
                    : writer.write(std::move(rel), std::move(bytes));
    };
    if (row->code != 0) {
      auto decoded = decodeRow(row->code, row->data, path);
      if (!decoded) return {};
      return hand(std::move(*decoded));
    }
    if (row->data.size() >= kWriteAhead / 4) {
      // Large rows are written from SQLite's own copy, not a second one.
      return writer.writeAndWait(std::move(rel), row->data);
    }
    return hand(Bytes(row->data.begin(), row->data.end()));
  };

  // The content rows of the files offered to the writer for taking, in case
  // it declines; a file's token is its place here, doubled, plus one for a
  // file taken early. (Such a file's path is its entry's own.)
  std::vector<std::int64_t> offered;
  // Every path met, and whether its file was offered for taking; a path met
  // again is written, and a file taken for it removed first, so that the
  // writer never writes through a link. Its paths and entries come from one
  // arena, released at once: none goes before the end.
  std::pmr::monotonic_buffer_resource seenArena;
  std::pmr::unordered_map<std::pmr::string, bool> seen(&seenArena);
  // An update names about as many paths as the version before it: room for
  // them at once, instead of spreading every entry met so far over new
  // buckets at each growth.
  if (older != nullptr) seen.reserve(older->rowCount());
  const std::string target = targetDir.string();
  std::unordered_set<std::string> superseded;
  // The older tree's row at `path`, if it has one: walked to for the rows'
  // own paths, which come in the order of the older tree's rows (the path
  // another row comes to is searched for, OlderTree::rowAt()).
  std::size_t olderAt = 0;
  const auto olderRowAt = [&](std::string_view path) -> std::optional<std::size_t> {
    if (older == nullptr) return std::nullopt;
    while (olderAt < older->rowCount() && older->row(olderAt).path < path) ++olderAt;
    if (olderAt == older->rowCount() || older->row(olderAt).path != path) return std::nullopt;
    return olderAt;
  };
  for (;;) {
    if (auto err = ops.waitIfPausedOrCancelled(); !err.ok()) return err;
    auto more = rows->step();
    if (!more.ok()) return more.error();
    if (!*more) break;

    if (rows->columnType(3) != sql::ColumnType::Text &&
        rows->columnType(3) != sql::ColumnType::Blob) {
      continue;  // a row without a readable path
    }
    // Valid until the next step.
    const std::string_view path = rows->columnTextView(3);
    const std::int64_t id = rows->columnInt64(4);
    const auto olderRow = olderRowAt(path);
    // Whether the older version names the path with the same content row.
    const bool sameRow = olderRow && older->row(*olderRow).contentId == id;
    // The stored row of a file to write; where the row was read, its size;
    // where it was not, the old tree's record of it.
    std::optional<Stored> row;
    std::optional<std::int64_t> size;
    if (!sameRow && reuse) {
      auto stored = readRow(id);
      if (!stored.ok()) return stored.error();
      if (!*stored) continue;  // no such content row
      row = **stored;
      size = row->size;
    } else if (!rows->isNull(5)) {
      size = rows->columnInt64(2);
      if (!sameRow) row = Stored{rows->columnInt64(1), *size, rows->columnBlobView(0)};
    } else if (sameRow && oldSizes != nullptr) {
      size = oldSizes->of(id);
    } else {
      continue;  // no such content row
    }

    // Absolute paths and paths that climb out are never written.
    if (path.empty() || path.front() == '/') continue;
    auto rel = containedEntryPath(target, path);
    if (!rel.ok() || rel->empty()) continue;

    // The older tree's row at the path this row comes to, when its file
    // was taken early (kNoRow otherwise).
    std::size_t earlyRow = kNoRow;
    if (!takenEarly.empty()) {
      const auto at = *rel == path ? olderRow : older->rowAt(*rel);
      if (at && takenEarly[*at] != kNotEarly) earlyRow = *at;
    }
    const auto [at, firstAtRel] = seen.try_emplace(std::pmr::string(*rel, &seenArena), false);
    if (reuse && sameRow && size && firstAtRel && *rel == path) {
      at->second = true;
      if (earlyRow != kNoRow) takenEarly[earlyRow] = kEarlyMet;
      if (keepsSizes) sizes.add(id, *size);
      offered.push_back(id);
      const auto token =
          static_cast<std::int64_t>(offered.size() - 1) * 2 + (earlyRow != kNoRow ? 1 : 0);
      if (Error err = writer.take(std::move(*rel), *size, token); !err.ok()) return err;
      continue;
    }
    // A file going through beside the writer may be at this path.
    if (!firstAtRel) {
      if (Error err = writer.completeBeside(); !err.ok()) return err;
    }
    if (at->second) {
      at->second = false;
      superseded.insert(*rel);
      if (Error err = writer.remove(*rel); !err.ok()) return err;
    } else if (earlyRow != kNoRow && takenEarly[earlyRow] == kEarly) {
      // Taken early, but written after all: never through the link.
      takenEarly[earlyRow] = kEarlyMet;
      if (Error err = writer.remove(*rel); !err.ok()) return err;
    }
    // A row the older version shares was read without its data, if at all.
    if (Error err = writeRow(std::move(*rel), path, id, row, firstAtRel); !err.ok()) return err;
  }
  // What could not be taken is written from the database after all, unless
  // a later row wrote its path.
  auto declined = writer.drain();
  if (!declined.ok()) return declined.error();
  for (auto& d : *declined) {
    if (superseded.count(d.rel) != 0) continue;
    const std::string path = d.rel;
    const std::int64_t id = offered[static_cast<std::size_t>(d.token / 2)];
    if (Error err = writeRow(std::move(d.rel), path, id, std::nullopt, false); !err.ok()) {
      return err;
    }
  }
  // A file taken early that no row names has no place in the tree.
  for (std::size_t i = 0; i < takenEarly.size(); ++i) {
    if (takenEarly[i] != kEarly) continue;
    if (Error err = writer.remove(std::string(older->row(i).path)); !err.ok()) return err;
  }
  if (auto err = writer.finish(); !err.ok()) return err;
  const std::int64_t count = writer.written();

  logf("materialized {} files to {}", count, targetDir.string());
  if (reuse) {
    // The files taken early counted too: they came through the same tree.
    logf("reused from version {}: {} cloned, {} linked, {} failed", reuse->versionId(),
         reuse->clones(), reuse->links(), reuse->failures());
  }

  if (keepsSizes) {
    // Without it the next version reads every row's size instead.
    if (auto err = sizes.save(targetDir, versionId); !err.ok()) {
      logf("keeping the sizes of {}: {}", targetDir.string(), err.message());
    }
  }

  // Last, so that only a complete directory carries the stamp. A failed
  // write merely costs a rebuild next time.
  ExtractTree stampTree(targetDir.string());
  if (auto fd = stampTree.createFile(kMaterializedStamp, O_WRONLY, 0644); fd.ok()) {
    const std::string id = std::to_string(versionId);
    (void)writeAll(fd->get(), id.data(), id.size(), kMaterializedStamp);
    (void)closeFile(*fd, kMaterializedStamp);
  }
  return {};
}

}  // namespace

Error materializeAllContent(OperationControl& ops, const DbSlot& db, TargetLocks& locks,
                            std::int64_t versionId, const std::filesystem::path& targetDir,
                            const std::filesystem::path& cacheRoot, EarlyTakesSlot* early) {
  // Taken at once: whatever becomes of this call, the early tree is either
  // adopted or discarded.
  std::unique_ptr<EarlyTakes> head = early != nullptr ? early->take(versionId, targetDir) : nullptr;
  const auto stamp = targetDir / kMaterializedStamp;
  if (stampMatches(stamp, versionId)) {
    logf("content already materialized for version {}", versionId);
    return {};
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(targetDir, ec);
  auto lock = locks.lockFor((ec ? targetDir : absolute).lexically_normal().string());
  std::lock_guard<std::mutex> guard(*lock);
  // Another daemon on the base directory may be writing this target; its
  // deletes and writes must not interleave with ours.
  if (auto err = makeOwnDirs(targetDir.parent_path()); !err.ok()) return err;
  auto held = TransientLock::take(materializeLockPath(targetDir), [&ops] {
    if (Error e = ops.waitIfPausedOrCancelled(); !e.ok()) return e;
    return ops.sleep(std::chrono::milliseconds(50));
  });
  if (!held.ok()) return held.error();
  // Whoever held the lock before may have just finished this very version.
  if (stampMatches(stamp, versionId)) {
    logf("content already materialized for version {}", versionId);
    return {};
  }
  return rebuild(ops, db, versionId, targetDir, cacheRoot, std::move(head));
}

std::filesystem::path materializeLockPath(const std::filesystem::path& targetDir) {
  std::filesystem::path out = targetDir;
  out += ".lock";
  return out;
}

}  // namespace orvod
