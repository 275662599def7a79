// Which Content row holds the bytes each entry of a manifest names, by the
// entry's index in the manifest: what an install fills as it finds stored
// content and stores what it downloads. Looked up by index, not by digest:
// nothing to hash or compare per lookup, and the ids of the entries lie in
// their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "content/blake2b.h"
#include "content/manifest_text.h"

namespace orvod {

struct DigestHash {
  std::size_t operator()(const Blake2bDigest& d) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
};

class EntryContentIds {
 public:
  EntryContentIds() = default;
  // None known yet, for a manifest of `entries` entries.
  explicit EntryContentIds(std::size_t entries) : ids_(entries) {}
  // Given, entry by entry.
  explicit EntryContentIds(std::vector<std::optional<std::int64_t>> ids) : ids_(std::move(ids)) {}

  std::size_t size() const { return ids_.size(); }
  // The row of entry `entry`, when one is known.
  std::optional<std::int64_t> of(std::size_t entry) const {
    return entry < ids_.size() ? ids_[entry] : std::nullopt;
  }
  void set(std::size_t entry, std::int64_t id) { ids_.at(entry) = id; }

  bool operator==(const EntryContentIds&) const = default;

 private:
  std::vector<std::optional<std::int64_t>> ids_;
};

// The digest `entry` names, when it is one (a hash of another length names
// no content).
std::optional<Blake2bDigest> digestOf(const ManifestEntry& entry);

}  // namespace orvod
