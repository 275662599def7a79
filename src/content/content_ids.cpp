#include "content/content_ids.h"

#include <algorithm>

namespace orvod {

std::optional<Blake2bDigest> digestOf(const ManifestEntry& entry) {
  Blake2bDigest out{};
  if (entry.hashBuf.size() != out.size()) return std::nullopt;
  std::copy(entry.hashBuf.begin(), entry.hashBuf.end(), out.begin());
  return out;
}

std::optional<std::int64_t> storedIdOf(const ContentIdMap& ids, const ManifestEntry& entry) {
  const auto digest = digestOf(entry);
  if (!digest) return std::nullopt;
  const auto it = ids.find(*digest);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

}  // namespace orvod
