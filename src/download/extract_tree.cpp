/*
 * Creates and removes entries below a target directory through descriptors instead of full paths.
 * The first call that needs a directory makes and opens the target; dirFd then has chain_ walk the
 * relative path from that descriptor, with makeAndEnter creating and opening an element.
 * createFile, parentDir and removeFile split off the last element and act on it by name within the
 * parent's descriptor. Full paths built by fullPath serve only for messages.
 */
#include "download/extract_tree.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "download/extract_path.h"
#include "sys/dir_list.h"

namespace orvod {
namespace {

constexpr mode_t kDirMode = 0755;

// Looks at the entry itself, not at what a link points to. A failed fstatat counts as "not a
// link", so callers then report the original error.
bool isSymlinkAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the directory `name` in `at`, refusing a symbolic link there; `op`
// and `shown` name the step in errors.
Result<UniqueFd> openDirAt(int at, const std::string& name, std::string_view op,
                           std::string_view shown) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  // Saved first because the fstatat in isSymlinkAt may overwrite errno. The link is looked up
  // whatever the code was, since opening one with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR as
  // well as ELOOP.
  const int err = errno;
  if (isSymlinkAt(at, name)) {
    return Error(ErrorKind::Io,
                 fmt::format("{} {}: is a symbolic link, not following it", op, shown));
  }
  return errnoError(op, shown, err);
}

// Makes directory `name` in `parent` unless it exists, then opens it, never
// through a link.
Result<UniqueFd> makeAndEnter(int parent, const std::string& name, const std::string& shown) {
  // EEXIST does not prove that a directory is there: the name may belong to a file or a link, and
  // the open that follows rejects both.
  if (::mkdirat(parent, name.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return errnoError("mkdir", shown, errno);
  }
  return openDirAt(parent, name, "mkdir", shown);
}

}  // namespace

ExtractTree::ExtractTree(std::string_view targetDir)
    : target_(cleanPath(targetDir.empty() ? std::string_view(".") : targetDir)) {}

std::string ExtractTree::fullPath(std::string_view rel) const {
  if (rel.empty()) return target_;
  // The root already ends in a slash, so the general form would turn "etc" into "//etc".
  if (target_ == "/") return "/" + std::string(rel);
  return fmt::format("{}/{}", target_, rel);
}

Error ExtractTree::openTarget() {
  // The target is made and opened once; later calls reuse the descriptor, so the walk keeps
  // starting from the same directory even if its path is renamed meanwhile.
  if (targetFd_.valid()) return {};
  if (Error err = makeDirs(target_); !err.ok()) return err;
  auto fd = openDirAt(AT_FDCWD, target_, "open", target_);
  if (!fd.ok()) return fd.error();
  targetFd_ = std::move(*fd);
  return {};
}

Result<int> ExtractTree::dirFd(std::string_view rel) {
  if (Error err = openTarget(); !err.ok()) return err;
  return chain_.enter(targetFd_.get(), rel,
                      [this](int parent, const std::string& name, std::string_view upTo) {
                        return makeAndEnter(parent, name, fullPath(upTo));
                      });
}

Error ExtractTree::makeDir(std::string_view rel) { return dirFd(rel).error(); }

Result<UniqueFd> ExtractTree::createFile(std::string_view rel, int accessFlags, mode_t mode) {
  if (rel.empty()) {
    return Error(ErrorKind::Io, fmt::format("open {}: is the target directory", target_));
  }
  std::size_t slash = rel.rfind('/');
  std::string_view parentRel = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  Result<int> parent = dirFd(parentRel);
  if (!parent.ok()) return parent.error();

  int fd = ::openat(*parent, name.c_str(),
                    accessFlags | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW makes openat fail with ELOOP when the last element is a link. The extra check
    // confirms that before the message says so.
    if (err == ELOOP && isSymlinkAt(*parent, name)) {
      return Error(ErrorKind::Io,
                   fmt::format("open {}: is a symbolic link, not following it", fullPath(rel)));
    }
    return errnoError("open", fullPath(rel), err);
  }
  return UniqueFd(fd);
}

// For "a/b/c.txt" `name` becomes "c.txt" and the descriptor is that of "a/b"; for a bare "c.txt"
// it is the target's own. `name` is set before the directories are walked, so it is filled even
// when that walk fails.
Result<int> ExtractTree::parentDir(std::string_view rel, std::string& name) {
  if (rel.empty()) {
    return Error(ErrorKind::Io, fmt::format("open {}: is the target directory", target_));
  }
  const std::size_t slash = rel.rfind('/');
  name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  return dirFd(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
}

// An empty `rel` is ignored because it means the target itself. With flags 0 unlinkat removes a
// file or a link, not a directory.
void ExtractTree::removeFile(std::string_view rel) {
  if (rel.empty()) return;
  std::size_t slash = rel.rfind('/');
  std::string_view parentRel = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  Result<int> parent = dirFd(parentRel);
  if (!parent.ok()) return;
  (void)::unlinkat(*parent, name.c_str(), 0);
}

}  // namespace orvod
