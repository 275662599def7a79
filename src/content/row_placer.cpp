#include "content/row_placer.h"

#include <limits>
#include <utility>

#include "content/file_writer.h"
#include "content/older_tree.h"
#include "content/tree_sizes.h"
#include "download/extract_path.h"

namespace orvod {

RowPlacer::RowPlacer(std::string target, OlderTree* older,
                     const std::vector<std::size_t>* earlyTaken, FileWriter& writer,
                     RowWriter& rows, TreeSizes* sizes)
    : target_(std::move(target)),
      older_(older),
      oldSizes_(older != nullptr ? older->source().sizes() : nullptr),
      writer_(writer),
      rows_(rows),
      sizes_(sizes),
      takenEarly_(earlyTaken != nullptr ? older->rowCount() : 0, kNotEarly),
      seen_(&seenArena_) {
  if (earlyTaken != nullptr) {
    for (const std::size_t i : *earlyTaken) takenEarly_[i] = kEarly;
  }
  // An update names about as many paths as the version before it: room for
  // them at once, instead of spreading every entry met so far over new
  // buckets at each growth.
  if (older_ != nullptr) seen_.reserve(older_->rowCount());
}

bool RowPlacer::inPlaceAlready(std::int64_t token) { return (token & 1) != 0; }

std::optional<std::size_t> RowPlacer::olderRowAt(std::string_view path) {
  if (older_ == nullptr) return std::nullopt;
  while (olderAt_ < older_->rowCount() && older_->row(olderAt_).path < path) ++olderAt_;
  if (olderAt_ == older_->rowCount() || older_->row(olderAt_).path != path) return std::nullopt;
  return olderAt_;
}

Error RowPlacer::place(const VersionFile& file) {
  const std::string_view path = file.path;
  const std::int64_t id = file.contentId;
  const auto olderRow = olderRowAt(path);
  // Whether the older version names the path with the same content row.
  const bool sameRow = olderRow && older_->row(*olderRow).contentId == id;
  // The stored row of a file to write; where the row was read, its size;
  // where it was not, the old tree's record of it.
  std::optional<StoredRow> row;
  std::optional<std::int64_t> size;
  if (!sameRow && older_ != nullptr) {
    // The query left the data of every row unread.
    auto stored = rows_.read(id);
    if (!stored.ok()) return stored.error();
    if (!*stored) return {};  // no such content row
    row = **stored;
    size = row->size;
  } else if (file.joined) {
    size = file.joined->size;
    if (!sameRow) row = file.joined;
  } else if (sameRow && oldSizes_ != nullptr) {
    size = oldSizes_->of(id);
  } else {
    return {};  // no such content row
  }

  // Absolute paths and paths that climb out are never written.
  if (path.empty() || path.front() == '/') return {};
  auto rel = containedEntryPath(target_, path);
  if (!rel.ok() || rel->empty()) return {};

  // The older tree's row at the path this row comes to, when its file was
  // taken early (kNoRow otherwise).
  constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
  std::size_t earlyRow = kNoRow;
  if (!takenEarly_.empty()) {
    const auto at = *rel == path ? olderRow : older_->rowAt(*rel);
    if (at && takenEarly_[*at] != kNotEarly) earlyRow = *at;
  }
  const auto [at, firstAtRel] = seen_.try_emplace(std::pmr::string(*rel, &seenArena_), false);
  if (older_ != nullptr && sameRow && size && firstAtRel && *rel == path) {
    at->second = true;
    if (earlyRow != kNoRow) takenEarly_[earlyRow] = kEarlyMet;
    if (sizes_ != nullptr) sizes_->add(id, *size);
    offered_.push_back(id);
    const auto token =
        static_cast<std::int64_t>(offered_.size() - 1) * 2 + (earlyRow != kNoRow ? 1 : 0);
    return writer_.take(std::move(*rel), *size, token);
  }
  // A file going through beside the writer may be at this path.
  if (!firstAtRel) {
    if (Error err = writer_.completeBeside(); !err.ok()) return err;
  }
  if (at->second) {
    at->second = false;
    superseded_.insert(*rel);
    if (Error err = writer_.remove(*rel); !err.ok()) return err;
  } else if (earlyRow != kNoRow && takenEarly_[earlyRow] == kEarly) {
    // Taken early, but written after all: never through the link.
    takenEarly_[earlyRow] = kEarlyMet;
    if (Error err = writer_.remove(*rel); !err.ok()) return err;
  }
  // A row the older version shares was read without its data, if at all.
  return rows_.write(std::move(*rel), path, id, row, firstAtRel);
}

Error RowPlacer::finish() {
  auto declined = writer_.drain();
  if (!declined.ok()) return declined.error();
  for (auto& d : *declined) {
    if (superseded_.count(d.rel) != 0) continue;
    const std::string path = d.rel;
    const std::int64_t id = offered_[static_cast<std::size_t>(d.token / 2)];
    if (Error err = rows_.write(std::move(d.rel), path, id, std::nullopt, false); !err.ok()) {
      return err;
    }
  }
  // A file taken early that no row names has no place in the tree.
  for (std::size_t i = 0; i < takenEarly_.size(); ++i) {
    if (takenEarly_[i] != kEarly) continue;
    if (Error err = writer_.remove(std::string(older_->row(i).path)); !err.ok()) return err;
  }
  return {};
}

}  // namespace orvod
