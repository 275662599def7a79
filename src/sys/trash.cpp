#include "sys/trash.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.h"
#include "sys/dir_list.h"
#include "sys/file_lock.h"
#include "sys/own_files.h"

namespace orvod {
namespace {

// `path` opened as a directory without following a link and locked
// exclusively without waiting, provided it is still the directory at
// `path` once locked; an invalid descriptor otherwise.
UniqueFd lockDirNow(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !isFileAt(fd.get(), path)) {
    return {};
  }
  return fd;
}

void removeLogged(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) logf("remove {}: {}", path.string(), ec.message());
}

}  // namespace

Trash::Trash(std::filesystem::path dir) : dir_(std::move(dir)) {}

Trash::~Trash() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // Empty unless deletions were left queued; then it stays, unlocked, for
  // the next sweep.
  if (!own_.empty()) ::rmdir(own_.c_str());
}

const std::filesystem::path& Trash::ownDir() {
  if (!own_.empty()) return own_;
  if (auto err = makeOwnDirs(dir_); !err.ok()) {
    logf("trash: {}", err.message());
    return own_;
  }
  // Another process's sweep may take the fresh directory for a leftover
  // before it is locked; then it is gone or locked, and another is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string name = (dir_ / ("p" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
      logf("trash: mkdtemp in {}: {}", dir_.string(), std::generic_category().message(errno));
      return own_;
    }
    if (UniqueFd fd = lockDirNow(name); fd.valid()) {
      ownLock_ = std::move(fd);
      own_ = name;
      return own_;
    }
  }
  return own_;
}

void Trash::discard(const std::filesystem::path& tree) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(tree, ec))) return;
  std::filesystem::path to;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto& own = ownDir(); !own.empty()) to = own / std::to_string(++moved_);
  }
  if (!to.empty()) {
    std::filesystem::rename(tree, to, ec);
    if (!ec) {
      enqueue(std::move(to), UniqueFd());
      return;
    }
  }
  removeLogged(tree);
}

void Trash::sweep() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::exchange(swept_, true)) return;
  }
  // Nothing is deleted through a trash directory that is a link.
  if (!isOwnDir(dir_)) return;  // none yet, or not ours
  auto entries = listDir(dir_);
  if (!entries.ok()) return;
  for (const DirEntry& entry : *entries) {
    // One locked is a running process's own (ours too). A link or a file
    // is no directory of a process and stays.
    const auto path = dir_ / entry.name;
    if (UniqueFd fd = lockDirNow(path); fd.valid()) enqueue(path, std::move(fd));
  }
}

void Trash::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Trash::enqueue(std::filesystem::path path, UniqueFd lock) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    queue_.push_back({std::move(path), std::move(lock)});
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void Trash::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    removeLogged(item.path);
    item.lock.reset();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace orvod
