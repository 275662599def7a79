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
#include "sys/own_files.h"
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
    if (auto stamp = completeStamp(dir, id)) {
      TreeReuse out(id, dir.string(), *stamp);
      out.sizes_ = TreeSizes::load(dir, id);
      return out;
    }
  }
  return std::nullopt;
}

int TreeReuse::sourceDir(std::string_view rel) {
  if (!rootFd_.valid()) {
    // Reached as its stamp was; below it, no link is followed.
    rootFd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd_.valid()) return -1;
  }
  if (rel.empty()) return rootFd_.get();
  if (cachedFd_.valid() && rel == cachedRel_) return cachedFd_.get();
  cachedFd_.reset();
  cachedRel_.clear();
  auto dir = openOwnDirAt(rootFd_.get(), root_, std::filesystem::path(rel));
  if (!dir.ok()) return -1;
  cachedRel_.assign(rel);
  cachedFd_ = std::move(*dir);
  return cachedFd_.get();
}

bool TreeReuse::place(ExtractTree& tree, const std::string& rel, std::int64_t size) {
  // The old tree's file is reached from its directory's descriptor: a walk of
  // one step per call instead of the whole path, twice.
  const std::size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const int from = sourceDir(slash == std::string::npos ? std::string_view()
                                                        : std::string_view(rel).substr(0, slash));
  if (from < 0) return false;
  struct stat before {};
  if (::fstatat(from, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(before.st_mode) || before.st_size != size || (before.st_mode & 07777) != fileMode_ ||
      later(modifiedAt(before), stampTime_)) {
    return false;
  }
  std::string newName;
  auto dir = tree.parentDir(rel, newName);
  if (!dir.ok()) return false;
  auto placed = cloneOrLinkAt(from, name, *dir, newName, tryClones_);
  if (!placed.ok()) {
    if (failures_++ == 0) {
      logf("reusing {}/{} failed, writing it instead: {}", root_, rel, placed.error().message());
    }
    return false;
  }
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
    ++failures_;
    return false;
  }
  if (*placed == PlacedBy::HardLink) tryClones_ = false;
  ++(*placed == PlacedBy::Clone ? clones_ : links_);
  return true;
}

}  // namespace orvod
