#include "content/early_takes.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "content/content_db.h"
#include "core/log.h"
#include "core/operation.h"
#include "download/extract_tree.h"
#include "sys/own_files.h"

namespace orvod {
namespace {

// Files taken between two looks at the operation's pause and cancel.
constexpr std::size_t kFilesPerCheck = 32;

}  // namespace

EarlyTakes::EarlyTakes(OperationControl& ops, std::int64_t versionId, std::filesystem::path target,
                       OlderTree older, std::vector<Shared> files, Trash* trash)
    : versionId_(versionId),
      target_(std::move(target)),
      early_(earlyDirOf(target_)),
      sourceVersion_(older.source().versionId()),
      older_(std::move(older)),
      files_(std::move(files)),
      trash_(trash),
      thread_([this, &ops] { run(ops); }) {}

EarlyTakes::~EarlyTakes() {
  stop();
  if (made_ && !adopted_) removeCacheTree(early_, trash_);
}

std::filesystem::path EarlyTakes::earlyDirOf(const std::filesystem::path& target) {
  std::filesystem::path out = target;
  out += ".early";
  return out;
}

void EarlyTakes::wait() {
  if (thread_.joinable()) thread_.join();
}

void EarlyTakes::stop() {
  stopping_ = true;
  wait();
}

void EarlyTakes::run(OperationControl& ops) {
#ifdef __linux__
  // Only what the install leaves of the processors: taking early must not
  // slow the download it runs beside.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
#endif
  // Read here, before any take: the sizes the files must have.
  TreeReuse& source = older_.source();
  const TreeSizes* sizes = source.sizes();
  if (sizes == nullptr || files_.empty()) return;
  // The cache directory is ours; an early tree of an earlier attempt at
  // this very version goes first.
  if (!makeOwnDirs(early_.parent_path()).ok()) return;
  std::error_code ec;
  std::filesystem::remove_all(early_, ec);
  if (ec) return;
  ExtractTree tree(early_.string());
  if (!tree.makeDir("").ok()) return;
  made_ = true;
  placed_.reserve(files_.size());
  // From the last path back: the write-out goes through the rows in path
  // order, so what is not taken yet comes first there and its writer has
  // work from its first row on, while the rows of files found here in place
  // only count on the way to them.
  for (std::size_t n = 0; n < files_.size() && !stopping_; ++n) {
    if (n % kFilesPerCheck == 0 && !ops.waitIfPausedOrCancelled().ok()) break;
    const Shared& file = files_[files_.size() - 1 - n];
    const auto size = sizes->of(file.contentId);
    if (!size) continue;
    if (source.place(tree, std::string(older_.row(file.olderRow).path), *size)) {
      placed_.push_back(file.olderRow);
    }
  }
}

std::optional<std::vector<std::size_t>> EarlyTakes::adopt() {
  stop();
  if (!made_) return std::nullopt;
  if (std::rename(early_.c_str(), target_.c_str()) != 0) {
    logf("rename {} to {}: {}", early_.string(), target_.string(),
         std::error_code(errno, std::generic_category()).message());
    return std::nullopt;
  }
  adopted_ = true;
  logf("found {} files taken early from version {}", placed_.size(), sourceVersion_);
  return std::move(placed_);
}

void EarlyTakesSlot::put(std::unique_ptr<EarlyTakes> early) {
  std::unique_ptr<EarlyTakes> old;
  std::lock_guard<std::mutex> lock(mu_);
  old = std::exchange(held_, std::move(early));
}

std::unique_ptr<EarlyTakes> EarlyTakesSlot::take(std::int64_t versionId,
                                                 const std::filesystem::path& target) {
  std::unique_ptr<EarlyTakes> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = std::move(held_);
  }
  if (held && held->versionId() == versionId && held->target() == target) return held;
  return nullptr;
}

void EarlyTakesSlot::clear() {
  std::unique_ptr<EarlyTakes> old;
  std::lock_guard<std::mutex> lock(mu_);
  old = std::move(held_);
}

}  // namespace orvod
