/*
 * Reads a directory into a name-sorted vector with lstat details, and creates a path by making its
 * parents first; failures come back as errors carrying the path.
 */
#include "sys/dir_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sys/posix_file.h"

namespace orvod {
namespace {

// "mkdir <path>: <reason>", the reason in lower case as the system's other
// error texts are.
Error mkdirError(const std::filesystem::path& path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    // tolower is undefined for negative char values other than EOF, hence the cast through
    // unsigned char.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error(errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
               "mkdir " + path.string() + ": " + reason);
}

}  // namespace

Result<std::vector<DirEntry>> listDir(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
  if (!handle) return errnoError("open", dir.native(), errno);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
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
    // An entry that vanished since readdir, or cannot be examined, is still listed, as a
    // non-directory of size 0.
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
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : mkdirError(dir, ENOTDIR);
  }
  const auto parent = dir.parent_path();
  // The recursion ends at an existing ancestor, at "/", which is its own parent, or at the empty
  // parent of a relative path.
  if (!parent.empty() && parent != dir) {
    if (auto err = makeDirs(parent, mode); !err.ok()) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first, since the stat below may overwrite errno.
    const int errnum = errno;
    // Someone else may have made it in between.
    if (errnum == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return mkdirError(dir, errnum);
  }
  return {};
}

}  // namespace orvod
