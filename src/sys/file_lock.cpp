#include "sys/file_lock.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "sys/own_files.h"

namespace orvod {
namespace {

// 0 when taken, EWOULDBLOCK while another holder keeps it, or the error.
int tryLock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
}

}  // namespace

Error lockExclusive(int fd, std::string_view shown, const std::function<Error()>& wait) {
  for (;;) {
    const int err = tryLock(fd, LOCK_EX);
    if (err == 0) return {};
    if (err != EWOULDBLOCK) return errnoError("lock", shown, err);
    if (Error e = wait(); !e.ok()) return e;
  }
}

bool isFileAt(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<TransientLock> TransientLock::take(const std::filesystem::path& path,
                                          const std::function<Error()>& wait) {
  for (;;) {
    auto fd = openOwnFile(path, O_RDWR, 0644);
    if (!fd.ok()) return fd.error();
    if (Error e = lockExclusive(fd->get(), path.native(), wait); !e.ok()) return e;
    // The holder before us removed the file before letting go: take the
    // one there now.
    if (isFileAt(fd->get(), path)) return TransientLock(path, std::move(*fd));
  }
}

bool removeUnlessLocked(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // What cannot be opened (a link among them) is nobody's lock.
  if (!fd.valid()) return errno != ENOENT && ::unlink(path.c_str()) == 0;
  // Held while removed: a holder that gets it next finds its file gone and
  // takes a new one.
  if (tryLock(fd.get(), LOCK_EX) != 0 || !isFileAt(fd.get(), path)) return false;
  return ::unlink(path.c_str()) == 0;
}

TransientLock::~TransientLock() {
  if (!fd_.valid()) return;  // moved from
  ::unlink(path_.c_str());
}

BaseDirLock::BaseDirLock(std::filesystem::path path, std::chrono::milliseconds patience)
    : path_(std::move(path)), patience_(patience) {}

// Waits (a short poll of the lock itself) for a shared lock while another
// process holds the file exclusively, at most `patience`.
Result<UniqueFd> lockOwnDir(const std::filesystem::path& dir, const std::function<Error()>& wait) {
  auto fd = openOwnDir(dir);
  if (!fd.ok()) return fd.error();
  if (Error e = lockExclusive(fd->get(), dir.native(), wait); !e.ok()) return e;
  return std::move(*fd);
}

static Error lockShared(int fd, const std::filesystem::path& path,
                        std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int err = tryLock(fd, LOCK_SH);
    if (err == 0) return {};
    if (err != EWOULDBLOCK) return errnoError("lock", path.native(), err);
    if (std::chrono::steady_clock::now() >= giveUp) {
      return Error(
          ErrorKind::Io,
          fmt::format("lock {}: another process keeps the base directory locked", path.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Error BaseDirLock::acquire() {
  if (fd_.valid()) return {};
  auto fd = openOwnFile(path_, O_RDWR, 0644);
  if (!fd.ok()) return fd.error();
  const int err = tryLock(fd->get(), LOCK_EX);
  if (err != 0 && err != EWOULDBLOCK) return errnoError("lock", path_.native(), err);
  if (err == EWOULDBLOCK) {
    // Another daemon holds it. Shared is granted at once unless that daemon
    // is still in its exclusive start-up step, which is short.
    if (Error e = lockShared(fd->get(), path_, patience_); !e.ok()) return e;
  }
  exclusive_ = err == 0;
  fd_ = std::move(*fd);
  return {};
}

Error BaseDirLock::share() {
  if (!fd_.valid() || !exclusive_) return {};
  // The conversion is not atomic everywhere (Linux lets go first), so a
  // daemon starting right now may slip in and hold it exclusively a moment.
  if (Error e = lockShared(fd_.get(), path_, patience_); !e.ok()) return e;
  exclusive_ = false;
  return {};
}

}  // namespace orvod
