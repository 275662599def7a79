#include "content/content_ids.h"

#include <algorithm>

namespace orvod {

std::optional<Blake2bDigest> digestOf(const ManifestEntry& entry) {
  Blake2bDigest out{};
  if (entry.hashBuf.size() != out.size()) return std::nullopt;
  std::copy(entry.hashBuf.begin(), entry.hashBuf.end(), out.begin());
  return out;
}

}  // namespace orvod
