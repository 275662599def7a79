#include "sys/file_clone.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/posix_file.h"

#ifdef __linux__
#include <linux/fs.h>
#endif
#ifdef __APPLE__
#include <sys/clonefile.h>
#endif

namespace orvod {
namespace {

// True when the clone is in place; on false nothing is left at `name`.
bool cloneAt(int sourceDirFd, const std::string& source, int dirFd, const std::string& name) {
#if defined(__linux__) && defined(FICLONE)
  UniqueFd src(::openat(sourceDirFd, source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.valid()) return false;
  UniqueFd dst(
      ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!dst.valid()) return false;
  if (::ioctl(dst.get(), FICLONE, src.get()) == 0 && dst.close() == 0) return true;
  (void)::unlinkat(dirFd, name.c_str(), 0);
  return false;
#elif defined(__APPLE__)
  return ::clonefileat(sourceDirFd, source.c_str(), dirFd, name.c_str(), CLONE_NOFOLLOW) == 0;
#else
  (void)sourceDirFd;
  (void)source;
  (void)dirFd;
  (void)name;
  return false;
#endif
}

}  // namespace

Result<PlacedBy> cloneOrLinkAt(int sourceDirFd, const std::string& source, int dirFd,
                               const std::string& name, bool tryClone) {
  if (tryClone && cloneAt(sourceDirFd, source, dirFd, name)) return PlacedBy::Clone;
  // No AT_SYMLINK_FOLLOW: a symbolic link at `source` is linked as itself,
  // which the caller has already ruled out by looking at the file.
  if (::linkat(sourceDirFd, source.c_str(), dirFd, name.c_str(), 0) == 0) {
    return PlacedBy::HardLink;
  }
  return errnoError("link", source, errno);
}

}  // namespace orvod
