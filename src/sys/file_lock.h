// Advisory locks (flock) between daemons that share one base directory.
// A lock belongs to the open file, so two descriptors of one file opened
// in one process exclude each other as two processes do. The system drops
// a lock when its process ends, however it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "sys/posix_file.h"

namespace orvod {

// Takes an exclusive lock on `fd`, trying again after each call of `wait`
// while another holder keeps it; an error from `wait` (a cancel) ends the
// wait with that error. `shown` names the locked file in errors.
Error lockExclusive(int fd, std::string_view shown, const std::function<Error()>& wait);

// Opens our directory `dir` (as openOwnDir(dir) does, creating it when
// missing) and locks it exclusively with lockExclusive. The lock lasts as
// long as the returned descriptor. For work in that directory that other
// daemons on the base directory (or other tasks of this one) must not do at
// the same time.
Result<UniqueFd> lockOwnDir(const std::filesystem::path& dir, const std::function<Error()>& wait);

// Whether the open file `fd` is still the one at `path` (a link there not
// followed): a lock on a file removed or replaced since it was opened guards
// nothing.
bool isFileAt(int fd, const std::filesystem::path& path);

// An exclusive lock on a file that exists only while it is held or waited
// for: taking it creates the file, letting go removes it, so nothing is left
// at rest beside what it guards (a file left by a process that died is taken
// and removed by the next holder). Every holder opens the file afresh, so
// two holders in one process exclude each other as two processes do.
class TransientLock {
 public:
  // Takes the lock on `path` (created 0644, never through a link), trying
  // again after each call of `wait` while another holder keeps it; an error
  // from `wait` (a cancel) ends the wait with that error.
  static Result<TransientLock> take(const std::filesystem::path& path,
                                    const std::function<Error()>& wait);
  TransientLock(TransientLock&&) noexcept = default;
  TransientLock& operator=(TransientLock&&) = delete;
  // Removes the file, then lets go.
  ~TransientLock();

 private:
  TransientLock(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Removes the file at `path` unless a TransientLock on it is held (by this
// process or another); whether it was removed. One waiting for the lock
// takes a new file afterwards. A link there is removed, never followed.
bool removeUnlessLocked(const std::filesystem::path& path);

// The lock every daemon holds on one file of its base directory for as long
// as it runs: shared, so that daemons can tell whether they are alone.
//
// Not thread-safe: the database opening, which is serialised, drives it.
class BaseDirLock {
 public:
  // `path`: the lock file; `patience`: how long acquire() waits for another
  // process that holds the lock exclusively (a short clean-up of its own).
  explicit BaseDirLock(std::filesystem::path path,
                       std::chrono::milliseconds patience = std::chrono::seconds(10));

  // Opens the lock file (created 0644, never through a link) and locks it:
  // exclusively when no other process holds it, shared otherwise. Success
  // at once when held already.
  Error acquire();
  bool held() const { return fd_.valid(); }
  // Whether the lock is (still) exclusive: no other daemon was there when
  // it was taken, so none can have work under way in the base directory.
  bool exclusive() const { return exclusive_; }
  // Turns an exclusive lock into the shared one the daemon keeps, letting
  // other daemons in.
  Error share();

 private:
  std::filesystem::path path_;
  std::chrono::milliseconds patience_;
  UniqueFd fd_;
  bool exclusive_ = false;
};

}  // namespace orvod
