#include "content/tree_reuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <vector>

#include "content/materialize.h"
#include "core/log.h"
#include "core/strings.h"
#include "download/extract_tree.h"
#include "sql/db.h"
#include "sys/file_clone.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

timespec modifiedAt(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  const timespec ma = modifiedAt(a), mb = modifiedAt(b);
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         ma.tv_sec == mb.tv_sec && ma.tv_nsec == mb.tv_nsec;
}

// The stamp of a complete tree of `versionId`, read and looked at through
// one descriptor so that its time and text belong together.
std::optional<struct stat> completeStamp(const std::filesystem::path& dir, std::int64_t versionId) {
  const std::string path = (dir / kMaterializedStamp).string();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64) {
    return std::nullopt;
  }
  std::array<char, 64> buf{};
  const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  if (trimSpace(std::string_view(buf.data(), static_cast<std::size_t>(n))) !=
      std::to_string(versionId)) {
    return std::nullopt;
  }
  return st;
}

// Opens directory `name` in `parent`, never through a link.
Result<UniqueFd> enterDir(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open", name, errno);
  return fd;
}

}  // namespace

TreeReuse::TreeReuse(std::int64_t versionId, std::string root, const struct stat& stamp)
    : versionId_(versionId),
      root_(std::move(root)),
      stampTime_(modifiedAt(stamp)),
      // The stamp is created like every file of the tree, so it carries
      // their mode; a file with another one was changed by someone else.
      fileMode_(stamp.st_mode & 07777) {}

std::optional<TreeReuse> TreeReuse::find(sql::Connection& conn, std::int64_t versionId,
                                         const std::filesystem::path& cacheRoot) {
  if (cacheRoot.empty()) return std::nullopt;
  std::vector<std::int64_t> ids;
  {
    auto stmt =
        conn.prepare("SELECT Id FROM ContentVersion WHERE Id <> ? ORDER BY LastUsed DESC, Id DESC");
    if (!stmt.ok()) return std::nullopt;
    stmt->bindInt(1, versionId);
    for (;;) {
      auto more = stmt->step();
      if (!more.ok() || !*more) break;
      ids.push_back(stmt->columnInt64(0));
    }
  }
  for (const std::int64_t id : ids) {
    const auto dir = cacheRoot / std::to_string(id);
    if (auto stamp = completeStamp(dir, id)) return TreeReuse(id, dir.string(), *stamp);
  }
  return std::nullopt;
}

const TreeSizes* TreeReuse::sizes() {
  if (!sizesRead_) {
    sizes_ = TreeSizes::load(root_, versionId_);
    sizesRead_ = true;
  }
  return sizes_ ? &*sizes_ : nullptr;
}

int TreeReuse::sourceDir(Lane& lane, std::string_view rel) {
  if (!lane.rootFd.valid()) {
    // Reached as its stamp was; below it, no link is followed.
    lane.rootFd = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lane.rootFd.valid()) return -1;
  }
  auto dir = lane.dirs.enter(
      lane.rootFd.get(), rel,
      [](int parent, const std::string& name, std::string_view) { return enterDir(parent, name); });
  return dir.ok() ? *dir : -1;
}

bool TreeReuse::trusted(const struct stat& st, std::int64_t size) const {
  return S_ISREG(st.st_mode) && st.st_size == size && (st.st_mode & 07777) == fileMode_ &&
         !later(modifiedAt(st), stampTime_);
}

bool TreeReuse::place(ExtractTree& tree, const std::string& rel, std::int64_t size, int laneNo) {
  Lane& lane = lanes_.at(static_cast<std::size_t>(laneNo));
  // The old tree's file is reached from its directory's descriptor: a walk of
  // one step per call instead of the whole path, twice.
  const std::size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const int from =
      sourceDir(lane, slash == std::string::npos ? std::string_view()
                                                 : std::string_view(rel).substr(0, slash));
  if (from < 0) return false;
  std::string newName;
  auto dir = tree.parentDir(rel, newName);
  if (!dir.ok()) return false;
  const auto failed = [&](const std::string& why) {
    if (lane.failures++ == 0) logf("reusing {}/{} failed, writing it instead: {}", root_, rel, why);
    return false;
  };
  struct stat before {};
  if (!lane.tryClones) {
    // A link is the very file it took, so it is looked at once, after: what
    // it shows is what was taken, whatever happened to the old name since.
    if (::linkat(from, name.c_str(), *dir, newName.c_str(), 0) != 0) {
      const int err = errno;
      if (::fstatat(from, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
          !trusted(before, size)) {
        return false;
      }
      return failed(errnoError("link", name, err).message());
    }
    if (::fstatat(*dir, newName.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
        !trusted(before, size)) {
      (void)::unlinkat(*dir, newName.c_str(), 0);
      return false;
    }
    ++lane.links;
    return true;
  }
  if (::fstatat(from, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !trusted(before, size)) {
    return false;
  }
  auto placed = cloneOrLinkAt(from, name, *dir, newName, lane.tryClones);
  if (!placed.ok()) return failed(placed.error().message());
  // A rebuild of the old tree, or anyone else, may have replaced or changed
  // the file between the look above and the clone or link. A link shares
  // the inode it took, so the link itself shows what was taken; a clone is
  // a new inode.
  struct stat after {};
  const int looked = *placed == PlacedBy::HardLink
                         ? ::fstatat(*dir, newName.c_str(), &after, AT_SYMLINK_NOFOLLOW)
                         : ::fstatat(from, name.c_str(), &after, AT_SYMLINK_NOFOLLOW);
  if (looked != 0 || !sameFile(before, after)) {
    (void)::unlinkat(*dir, newName.c_str(), 0);
    ++lane.failures;
    return false;
  }
  if (*placed == PlacedBy::HardLink) lane.tryClones = false;
  ++(*placed == PlacedBy::Clone ? lane.clones : lane.links);
  return true;
}

}  // namespace orvod
