#include "content/materialize.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "content/content_db.h"
#include "content/early_takes.h"
#include "content/file_slices.h"
#include "content/file_writer.h"
#include "content/older_tree.h"
#include "content/row_placer.h"
#include "content/row_writer.h"
#include "content/target_locks.h"
#include "content/tree_reuse.h"
#include "content/tree_sizes.h"
#include "core/log.h"
#include "core/operation.h"
#include "core/stages.h"
#include "core/strings.h"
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

bool stampMatches(const std::filesystem::path& stamp, std::int64_t versionId) {
  std::ifstream in(stamp, std::ios::binary);
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return trimSpace(text) == std::to_string(versionId);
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
        if (RowPlacer::inPlaceAlready(token)) return true;
        return reuse->place(into, rel, size, lane);
      });
  // The sizes of the rows this tree is written from, for the next version.
  TreeSizes sizes;
  auto rowWriter = RowWriter::prepare(**lease, writer, keepsSizes ? &sizes : nullptr);
  if (!rowWriter.ok()) return rowWriter.error();
  RowPlacer placer(targetDir.string(), older, earlyTaken ? &*earlyTaken : nullptr, writer,
                   *rowWriter, keepsSizes ? &sizes : nullptr);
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
    VersionFile file{.path = rows->columnTextView(3), .contentId = rows->columnInt64(4)};
    if (!rows->isNull(5)) {
      file.joined = StoredRow{rows->columnInt64(1), rows->columnInt64(2), rows->columnBlobView(0)};
    }
    if (Error err = placer.place(file); !err.ok()) return err;
  }
  if (auto err = placer.finish(); !err.ok()) return err;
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
