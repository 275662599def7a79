/*
 * Asks statvfs about a path and, while that path does not exist, about its parent, until an
 * ancestor answers or another error ends the climb.
 */
#include "sys/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "sys/posix_file.h"

namespace orvod {

Result<std::uint64_t> freeDiskSpace(const std::filesystem::path& path) {
  std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
  for (;;) {
    struct statvfs vfs {};
    if (::statvfs(at.c_str(), &vfs) == 0) {
      return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    }
    const int err = errno;
    // Only a missing path is looked up higher; the root always exists.
    if (err != ENOENT || !at.has_relative_path()) return errnoError("statvfs", at.native(), err);
    std::filesystem::path parent = at.parent_path();
    // A relative "a/b" climbs to "a" and then to "."; the comparison below ends the loop there.
    if (parent.empty()) parent = ".";
    if (parent == at) return errnoError("statvfs", at.native(), err);
    at = std::move(parent);
  }
}

}  // namespace orvod
