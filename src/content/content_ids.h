// Which Content row holds the bytes a manifest entry names: the map an
// install fills as it finds stored content and stores what it downloads,
// keyed by the digest itself (no text to build, hash or compare per lookup).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "content/blake2b.h"
#include "content/manifest_text.h"

namespace orvod {

struct DigestHash {
  std::size_t operator()(const Blake2bDigest& d) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
};

// Digest -> id of the Content row holding those bytes.
using ContentIdMap = std::unordered_map<Blake2bDigest, std::int64_t, DigestHash>;

// The digest `entry` names, when it is one (a hash of another length names
// no content).
std::optional<Blake2bDigest> digestOf(const ManifestEntry& entry);

// The id of the row holding what `entry` names, when `ids` has one.
std::optional<std::int64_t> storedIdOf(const ContentIdMap& ids, const ManifestEntry& entry);

}  // namespace orvod
