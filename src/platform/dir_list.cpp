/*
 * Lists a directory in name order and creates chains of directories. The two functions share no
 * state, and both turn errno into an error that names the failing call and path.
 */
#include "platform/dir_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "download/posix_file.h"

namespace orvod::platform {

Result<std::vector<DirEntry>> listDir(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
  if (!handle) return errnoError("open", dir.native(), errno);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null at the end and on failure alike; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* d = ::readdir(handle.get());
    if (d == nullptr) {
      if (errno != 0) return errnoError("readdirent", dir.native(), errno);
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name};
    struct stat st {};
    // lstat describes a link itself, so a link to a directory is not marked isDir.
    if (::lstat((dir / name).c_str(), &st) == 0) {
      entry.isDir = S_ISDIR(st.st_mode);
      entry.ownSize = static_cast<std::int64_t>(st.st_size);
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error makeDirs(const std::filesystem::path& dir, unsigned mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) continue;
    return errnoError("mkdir", partial.native(), errno);
  }
  // EEXIST is also what a plain file in the way gives, so the final path must still prove to be a
  // directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errnoError("mkdir", dir.native(), errno);
  if (!S_ISDIR(st.st_mode)) return errnoError("mkdir", dir.native(), ENOTDIR);
  return {};
}

}  // namespace orvod::platform
