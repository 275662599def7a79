/*
 * Keeps the content ids of a tree with their sizes in memory, and stores them in a compact file
 * beside the tree's directory. Lookups and saving first put the list in order by id and drop
 * repeats; this happens once, on demand. An index by id is then built when the ids lie close
 * enough together, else a binary search serves. Loading checks the whole file and gives nothing on
 * any mismatch, so a caller gets either a full list for the version it asked for or none.
 */
#include "content/tree_sizes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sys/own_files.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

// Then the version id, the count and, by ascending content id, each id's
// distance from the one before (from 0 for the first, modulo 2^64) and its
// size, all as unsigned LEB128.
constexpr std::string_view kMagic = "orvod-tree-sizes-1\n";
constexpr std::string_view kSuffix = ".sizes";
// Far more than any tree's file (a few bytes per file).
constexpr off_t kMaxFileBytes = 64 << 20;

// Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes 0xAC 0x02, and
// 0 is one zero byte.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Takes the number off the front of `in`. False when the input ends inside it or ten bytes bring
// no last one; `in` and `v` are then already changed.
bool getVarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

// Const, yet it rewrites the list, so the first lookup after additions needs the object to itself.
void TreeSizes::sort() const {
  if (sorted_) return;
  // Of an id added twice, the later size stays.
  std::stable_sort(sizes_.begin(), sizes_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sizes_.size(); ++i) {
    // Equal ids are neighbours in the order they were added, so only the last of a run is kept:
    // (7,10) (3,5) (7,20) becomes (3,5) (7,20).
    if (i + 1 < sizes_.size() && sizes_[i + 1].first == sizes_[i].first) continue;
    sizes_[kept++] = sizes_[i];
  }
  sizes_.resize(kept);
  sorted_ = true;
  index();
}

void TreeSizes::index() const {
  // Content ids are given one after the other, so those of one tree mostly
  // lie close together: then a table by id finds each at once, where a
  // search would look at some fifteen places of a large list.
  byId_.clear();
  if (sizes_.empty() || sizes_.size() >= std::numeric_limits<std::uint32_t>::max()) return;
  const auto span = static_cast<std::uint64_t>(sizes_.back().first) -
                    static_cast<std::uint64_t>(sizes_.front().first);
  // Bounds the table by the list: 100 ids may span up to 263; from 264 on, of() searches instead.
  if (span >= 2 * sizes_.size() + 64) return;
  byId_.assign(static_cast<std::size_t>(span) + 1, 0);
  for (std::size_t i = 0; i < sizes_.size(); ++i) {
    // Positions count from 1, as 0 marks a gap: ids 10 and 12 give 1, 0, 2.
    byId_[static_cast<std::size_t>(static_cast<std::uint64_t>(sizes_[i].first) -
                                   static_cast<std::uint64_t>(sizes_.front().first))] =
        static_cast<std::uint32_t>(i + 1);
  }
}

std::size_t TreeSizes::count() const {
  sort();
  return sizes_.size();
}

std::optional<std::int64_t> TreeSizes::of(std::int64_t contentId) const {
  sort();
  if (!byId_.empty()) {
    if (contentId < sizes_.front().first) return std::nullopt;
    const auto at =
        static_cast<std::uint64_t>(contentId) - static_cast<std::uint64_t>(sizes_.front().first);
    if (at >= byId_.size() || byId_[at] == 0) return std::nullopt;
    return sizes_[byId_[at] - 1].second;
  }
  // Also reached with an empty list, which finds nothing.
  const auto it = std::lower_bound(sizes_.begin(), sizes_.end(), contentId,
                                   [](const std::pair<std::int64_t, std::int64_t>& row,
                                      std::int64_t id) { return row.first < id; });
  if (it == sizes_.end() || it->first != contentId) return std::nullopt;
  return it->second;
}

// The suffix joins the last name, "cache/12" giving "cache/12.sizes", so `treeDir` must not end in
// a slash.
std::filesystem::path treeSizesPath(const std::filesystem::path& treeDir) {
  std::filesystem::path out = treeDir;
  out += kSuffix;
  return out;
}

std::string_view treeOfCacheEntry(std::string_view name) {
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
    name.remove_suffix(kSuffix.size());
  }
  return name;
}

Error TreeSizes::save(const std::filesystem::path& treeDir, std::int64_t versionId) const {
  sort();
  std::string data(kMagic);
  putVarint(data, static_cast<std::uint64_t>(versionId));
  putVarint(data, sizes_.size());
  std::uint64_t last = 0;
  for (const auto& [id, size] : sizes_) {
    // Ids 5 and 9 are stored as 5 and 4; ascending order keeps the steps small.
    putVarint(data, static_cast<std::uint64_t>(id) - last);
    putVarint(data, static_cast<std::uint64_t>(size));
    last = static_cast<std::uint64_t>(id);
  }
  const auto path = treeSizesPath(treeDir);
  auto part = path;
  part += ".part";
  auto fd = openOwnFile(part, O_WRONLY | O_TRUNC);
  if (!fd.ok()) return fd.error();
  if (auto err = writeAll(fd->get(), data.data(), data.size(), part.string()); !err.ok()) {
    return err;
  }
  // Closed before the rename, so that an error reported only now leaves the previous file in
  // place.
  if (auto err = closeFile(*fd, part.string()); !err.ok()) return err;
  return renameOwn(part, path);
}

std::optional<TreeSizes> TreeSizes::load(const std::filesystem::path& treeDir,
                                         std::int64_t versionId) {
  UniqueFd fd(::open(treeSizesPath(treeDir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxFileBytes) {
    return std::nullopt;
  }
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    // An end before the size seen above means the file shrank meanwhile.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  std::string_view in(data);
  if (!in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  std::uint64_t version = 0, count = 0;
  // An entry takes at least two bytes, so a false count cannot make the reserve below larger than
  // the file warrants.
  if (!getVarint(in, version) || version != static_cast<std::uint64_t>(versionId) ||
      !getVarint(in, count) || count > in.size() / 2) {
    return std::nullopt;
  }
  TreeSizes out;  // read in ascending order: sorted as it is
  out.sizes_.reserve(static_cast<std::size_t>(count));
  std::uint64_t last = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t step = 0, size = 0;
    if (!getVarint(in, step) || !getVarint(in, size) || size > INT64_MAX) return std::nullopt;
    const auto id = static_cast<std::int64_t>(last + step);
    // Refuses repeats and steps that wrap round, since both kinds of lookup rely on strictly
    // ascending ids.
    if (i > 0 && id <= static_cast<std::int64_t>(last)) return std::nullopt;
    out.sizes_.emplace_back(id, static_cast<std::int64_t>(size));
    last = static_cast<std::uint64_t>(id);
  }
  if (!in.empty()) return std::nullopt;
  out.index();
  return out;
}

}  // namespace orvod
