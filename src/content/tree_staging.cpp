/*
 * Fills a staging directory on a worker thread and later renames it into place or discards it.
 * start() launches run(), which compares the old tree's manifest with the new file list, collects
 * the unchanged files as candidates and places them on two lanes. The worker's results are not
 * guarded by a mutex: moveTo() and abandon() join it through stop() before they touch the
 * candidates or the directory.
 */
#include "content/tree_staging.h"

#include <cstdio>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "content/content_db.h"
#include "content/tree_reuse.h"
#include "core/log.h"
#include "core/operation.h"
#include "download/extract_path.h"
#include "download/extract_tree.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "sys/own_files.h"
#include "sys/trash.h"

namespace orvod {
namespace {

// Path -> content row of version `versionId`; nothing on a failure.
std::optional<std::unordered_map<std::string, std::int64_t>> filesOf(sql::Connection& conn,
                                                                     std::int64_t versionId) {
  auto stmt = conn.prepare("SELECT Path, ContentId FROM ContentManifest WHERE VersionId = ?");
  if (!stmt.ok()) return std::nullopt;
  stmt->bindInt(1, versionId);
  std::unordered_map<std::string, std::int64_t> files;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return std::nullopt;
    if (!*more) break;
    if (stmt->columnType(0) != sql::ColumnType::Text) continue;
    files.emplace(stmt->columnText(0), stmt->columnInt64(1));
  }
  return files;
}

}  // namespace

std::filesystem::path stagingDirOf(const std::filesystem::path& cacheRoot,
                                   std::int64_t versionId) {
  return cacheRoot / (std::to_string(versionId) + ".staging");
}

// The worker uses this object's members, and destroying a std::thread that is still joinable would
// end the process.
TreeStaging::~TreeStaging() { abandon(); }

void TreeStaging::abandon() {
  // Joined first, since the worker may still be creating the directory or putting files into it.
  stop();
  discard();
  placed_.clear();
  candidates_.clear();
}

void TreeStaging::start(OperationControl& ops, const DbSlot& db, std::int64_t versionId,
                        const std::filesystem::path& cacheRoot, Files files) {
  abandon();
  if (cacheRoot.empty()) return;
  versionId_ = versionId;
  cacheRoot_ = cacheRoot;
  // abandon() left this set; the new worker would give up at once if it stayed so.
  stop_ = false;
  // `ops` and `db` are captured by reference and must outlive the worker; the file list is moved
  // in.
  worker_ = std::thread([this, &ops, &db, files = std::move(files)]() mutable {
    run(ops, db, std::move(files));
  });
}

void TreeStaging::run(OperationControl& ops, const DbSlot& dbSlot, Files files) {
  auto db = requireDb(dbSlot);
  if (!db.ok()) return;
  std::optional<TreeReuse> reuse;
  std::optional<std::unordered_map<std::string, std::int64_t>> old;
  {
    // The lease ends with this block, so no pooled connection is held during the long placing.
    auto lease = (*db)->acquire();
    if (!lease.ok()) return;
    reuse = TreeReuse::find(**lease, versionId_, cacheRoot_);
    // Without the old tree's sizes every row would have to be read here.
    if (!reuse || reuse->sizes() == nullptr) return;
    old = filesOf(**lease, reuse->versionId());
    if (!old) return;
  }
  const TreeSizes& sizes = *reuse->sizes();

  // A path named twice is left to the write-out, which decides which row
  // wins; so are paths that are not clean relative file paths.
  std::unordered_map<std::string_view, int> named;
  // The keys are views of the strings in `files`, which must stay unchanged while this map is
  // used.
  named.reserve(files.size());
  for (const auto& [path, id] : files) ++named[path];
  for (const auto& [path, id] : files) {
    if (stop_ || named[path] != 1 || !isCleanRelativePath(path)) continue;
    const auto was = old->find(path);
    // With old rows a:5, b:6 and new rows a:5, b:7, only a goes on; b has other content.
    if (was == old->end() || was->second != id) continue;
    const auto size = sizes.of(id);
    if (!size) continue;
    candidates_.push_back({path, *size});
  }
  const std::string dir = stagingDirOf(cacheRoot_, versionId_).string();
  if (candidates_.empty() || stop_) return;

  if (auto err = makeOwnDirs(cacheRoot_); !err.ok()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // ids are not given twice; only a leftover is there
  if (ec || !ExtractTree(dir).makeDir("").ok()) return;
  // Set only once the directory is made. Until then moveTo() gives false and discard() has nothing
  // to remove.
  dir_ = dir;

  // Two lanes, each on one half: files come directory by directory, so
  // each lane keeps hitting the directories it has open.
  const auto placeRange = [&](std::size_t from, std::size_t to, int lane) {
    ExtractTree tree(dir);
    for (std::size_t i = from; i < to && !stop_ && !ops.isAborted(); ++i) {
      // The lanes write to separate elements and the vector keeps its size meanwhile, so no lock
      // is needed.
      Candidate& c = candidates_[i];
      c.placed = reuse->place(tree, c.rel, c.size, lane);
    }
  };
  // Five candidates give lane 0 the first two and lane 1 the other three.
  const std::size_t half = candidates_.size() / 2;
  std::thread second(placeRange, half, candidates_.size(), 1);
  placeRange(0, half, 0);
  second.join();
}

void TreeStaging::waitForPlacing() {
  if (worker_.joinable()) worker_.join();
}

void TreeStaging::stop() {
  stop_ = true;
  if (worker_.joinable()) worker_.join();
}

void TreeStaging::discard() {
  if (dir_.empty()) return;
  if (trash_ != nullptr) {
    trash_->discard(dir_);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) logf("remove {}: {}", dir_.string(), ec.message());
  }
  // Cleared even when the removal failed, so a second discard() does nothing.
  dir_.clear();
}

bool TreeStaging::moveTo(std::int64_t versionId, const std::filesystem::path& targetDir) {
  stop();
  placed_.clear();
  if (dir_.empty()) return false;
  // Normalised on both sides, so that "cache/./12" and "cache/12" compare equal. The rename comes
  // last in the condition and is tried only when version and path both match.
  const auto expected = (cacheRoot_ / std::to_string(versionId_)).lexically_normal();
  if (versionId != versionId_ || targetDir.lexically_normal() != expected ||
      std::rename(dir_.c_str(), targetDir.c_str()) != 0) {
    discard();
    return false;
  }
  // The directory is now the tree itself and no longer this object's to discard.
  dir_.clear();
  for (Candidate& c : candidates_) {
    // Files that were refused, or not reached before the stop, stay out, so holds() is false for
    // them.
    if (c.placed) placed_.insert(std::move(c.rel));
  }
  candidates_.clear();
  logf("{} files of version {} were placed while it was being installed", placed_.size(),
       versionId);
  return true;
}

}  // namespace orvod
