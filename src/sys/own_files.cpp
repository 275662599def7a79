/*
 * Opens, creates and renames the daemon's files and directories without writing through a symbolic
 * link. Paths are split into plain names and entered one at a time, each relative to the
 * descriptor of the directory before it, so a directory already entered stays the same one even if
 * its name is replaced meanwhile. A file is checked through its open descriptor before it is
 * truncated or handed out; what fails the check is unlinked and the open tried again. Renaming
 * works on whole paths and checks the source first.
 */
#include "sys/own_files.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "sys/dir_list.h"

namespace orvod {
namespace {

// Asked after a failed open, because errno alone cannot tell: with O_DIRECTORY and O_NOFOLLOW
// together, Linux reports a link as ENOTDIR, just as it does a plain file.
bool isSymlinkAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error linkRefused(std::string_view op, std::string_view shown) {
  return Error(ErrorKind::Io,
               fmt::format("{} {}: is a symbolic link, not following it", op, shown));
}

const char* kindOf(mode_t mode, nlink_t links) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode) && links > 1) return "a second name of another file";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else than a file";
}

// Removes what stands at `name` in place of our file. A directory is never
// removed here.
Error removeStranger(int dirFd, const std::string& name, const struct stat& st,
                     std::string_view shown) {
  if (S_ISDIR(st.st_mode)) return errnoError("open", shown, EISDIR);
  logf("{}: {} stood there, replacing it with a file of ours", shown,
       kindOf(st.st_mode, st.st_nlink));
  // Unlinking takes away the name alone: the target of a link, or the other name of a file, keeps
  // its content. ENOENT means the stranger has gone by itself, which serves as well.
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return errnoError("remove", shown, errno);
  }
  return {};
}

// `mode` matters only when `flags` holds O_CREAT; the directory walk passes 0.
int openatRetrying(int dirFd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace {

// Enters `names` one by one from directory `start` (`shown` names it in
// messages), making the missing ones with OwnDir::Create, following no link.
Result<UniqueFd> walkOwnDirs(int start, const std::vector<std::string>& names,
                             std::filesystem::path shown, OwnDir how, unsigned mode) {
  const std::string_view op = how == OwnDir::Create ? "mkdir" : "open";
  UniqueFd fd;
  // The first name is looked up in `start`, which stays the caller's to close, and each later one
  // in the directory just entered. With no names the result would be an invalid descriptor, so
  // both callers see to it that there is at least one.
  for (const std::string& name : names) {
    const int at = fd.valid() ? fd.get() : start;
    shown /= name;
    // EEXIST does not prove that a directory is there: it may be a file or a link, which the open
    // below then refuses.
    if (how == OwnDir::Create && ::mkdirat(at, name.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST) {
      return errnoError(op, shown.native(), errno);
    }
    const int next = openatRetrying(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) {
      // Kept aside because the link check makes a system call of its own, which may overwrite
      // errno.
      const int err = errno;
      if (isSymlinkAt(at, name)) return linkRefused(op, shown.native());
      return errnoError(op, shown.native(), err);
    }
    // The child directory is open by now, so its parent, held in `fd` until here, can be closed by
    // the assignment.
    fd = UniqueFd(next);
  }
  return fd;
}

// The elements of `below`, which must be relative and must not climb.
Result<std::vector<std::string>> namesBelow(const std::filesystem::path& below,
                                            const std::filesystem::path& top, std::string_view op) {
  // An absolute path has "/" as its first element, and openat ignores the directory descriptor for
  // such a name, so the walk would start again at the root.
  if (below.is_absolute()) {
    return Error(ErrorKind::Io,
                 fmt::format("{} {}: not below {}", op, below.string(), top.string()));
  }
  std::vector<std::string> names;
  for (const auto& element : below) {
    std::string name = element.string();
    // A trailing slash yields an empty element and "." stays where it is, so "a/./b/" becomes "a",
    // "b".
    if (name.empty() || name == ".") continue;
    // Refused even where the path would stay inside, as in "a/../b": ".." is a real directory, so
    // O_NOFOLLOW would not stop it.
    if (name == "..") {
      return Error(ErrorKind::Io, fmt::format("{} {}: climbs out of {}", op, (top / below).string(),
                                              top.string()));
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

// The parent of `top` is opened as given, links included, and the last name of `top` is put in
// front of the names of `below`, so that the walk is as strict with it as with the rest. For
// "/data/engines" and "x/y" it starts in "/data" and enters "engines", "x" and "y".
Result<UniqueFd> openOwnDir(const std::filesystem::path& topIn, const std::filesystem::path& below,
                            OwnDir how, unsigned mode) {
  const std::string_view op = how == OwnDir::Create ? "mkdir" : "open";
  std::filesystem::path top = topIn;
  if (!top.empty() && !top.has_filename()) top = top.parent_path();  // a trailing "/"
  if (top.empty() || top.filename() == "." || top.filename() == "..") {
    return Error(ErrorKind::Io,
                 fmt::format("{} {}: not a directory name of ours", op, topIn.string()));
  }
  auto names = namesBelow(below, top, op);
  if (!names.ok()) return names.error();
  names->insert(names->begin(), top.filename().string());

  std::filesystem::path parent = top.parent_path();
  if (parent.empty()) parent = ".";
  if (how == OwnDir::Create) {
    if (auto err = makeDirs(parent, mode); !err.ok()) return err;
  }
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open", parent.native(), errno);
  // The parent is passed as it was before "." replaced an empty one, so messages say "engines" and
  // not "./engines".
  return walkOwnDirs(fd.get(), *names, top.parent_path(), how, mode);
}

Result<UniqueFd> openOwnDirAt(int dirFd, const std::filesystem::path& shown,
                              const std::filesystem::path& below, OwnDir how, unsigned mode) {
  auto names = namesBelow(below, shown, how == OwnDir::Create ? "mkdir" : "open");
  if (!names.ok()) return names.error();
  // An empty list would make the walk return an invalid descriptor as a success.
  if (names->empty()) return Error(ErrorKind::Io, "open " + shown.string() + ": nothing below it");
  return walkOwnDirs(dirFd, *names, shown, how, mode);
}

Error makeOwnDirs(const std::filesystem::path& top, const std::filesystem::path& below,
                  unsigned mode) {
  return openOwnDir(top, below, OwnDir::Create, mode).error();
}

// Each attempt ends in one of three ways: a checked descriptor is returned, an error is returned,
// or a stranger is removed and the next attempt starts. The number of attempts is bounded because
// another program could put something back after every removal.
Result<UniqueFd> openOwnFileAt(int dirFd, const std::string& name, int flags, mode_t mode,
                               std::string_view shown) {
  // O_TRUNC waits until the file is known to be ours alone: truncating a
  // second name would empty the other file. O_NONBLOCK keeps a planted pipe
  // from holding the open up; it is cleared again below.
  const bool truncate = (flags & O_TRUNC) != 0;
  const int openFlags = (flags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // After a removal only a file we create ourselves will do.
    const int fd = openatRetrying(dirFd, name, openFlags | (attempt > 0 ? O_EXCL : 0), mode);
    struct stat st {};
    if (fd < 0) {
      const int err = errno;
      // The open failed, so what stands there decides. With nothing, a regular file or a
      // directory, the error is reported as it is, for example a missing permission or O_EXCL on
      // an existing file. A link, or a pipe without a reader (ENXIO under O_NONBLOCK), is a
      // stranger to be removed.
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode) ||
          S_ISDIR(st.st_mode)) {
        return errnoError("open", shown, err);
      }
    } else {
      UniqueFd owned(fd);
      if (::fstat(fd, &st) != 0) return errnoError("stat", shown, errno);
      // fstat describes the file that was opened, whatever has happened to its name since. A link
      // count of 2 means that bytes written here would also show under another name.
      if (S_ISREG(st.st_mode) && st.st_nlink <= 1) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
          return errnoError("open", shown, errno);
        }
        // Only a file with bytes in it: on some file systems (ext4) a
        // truncation, even of an empty file, makes the last close start
        // writing out all that was written since. For a stream file of a
        // gigabyte that held the close up for half a second.
        if (truncate && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
          return errnoError("truncate", shown, errno);
        }
        return owned;
      }
    }
    // Either branch has filled `st` with what was found, and the descriptor of a stranger that
    // could be opened is closed by now.
    if (auto err = removeStranger(dirFd, name, st, shown); !err.ok()) return err;
  }
  return Error(
      ErrorKind::Io,
      fmt::format("open {}: something else than a file of ours keeps appearing there", shown));
}

Result<UniqueFd> openOwnFile(const std::filesystem::path& path, int flags, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path and belongs to the working directory.
  if (dir.empty()) dir = ".";
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return errnoError("open", path.native(), errno);
  return openOwnFileAt(dirFd.get(), path.filename().string(), flags, mode, path.native());
}

Error renameOwn(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    // A missing source gets its own kind, so that a caller can tell it from other failures.
    return Error(errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                 fmt::format("rename {} {}: {}", from.string(), to.string(), std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) return linkRefused("rename", from.native());
  // Directories are exempt because their count is often above 1 without a second name: on many
  // file systems the ".." of each subdirectory adds a link.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    return Error(ErrorKind::Io,
                 fmt::format("rename {}: the file has another name as well, not renaming it",
                             from.string()));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error(ErrorKind::Io,
                 fmt::format("rename {} {}: {}", from.string(), to.string(), std::strerror(errno)));
  }
  return {};
}

bool isOwnDir(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace orvod
