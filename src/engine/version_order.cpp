#include "engine/version_order.h"

#include <utility>

#include "sys/numbers.h"

namespace orvod {
namespace {

// Leading non-digits dropped, the rest split at "." and each part read
// leniently; unreadable parts count as 0.
std::vector<std::int64_t> versionParts(std::string_view v) {
  while (!v.empty() && (v.front() < '0' || v.front() > '9')) v.remove_prefix(1);
  std::vector<std::int64_t> parts;
  for (;;) {
    auto dot = v.find('.');
    auto value = parseInt(v.substr(0, dot));
    parts.push_back(value.ok() ? *value : 0);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::int64_t compareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  auto pb = versionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::int64_t x = i < pa.size() ? pa[i] : 0;
    std::int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) {
      // The sign is what matters; avoid overflowing the difference.
      if (__builtin_sub_overflow(x, y, &x)) return x < 0 ? 1 : -1;
      return x;
    }
  }
  return 0;
}

void sortVersions(std::vector<std::string>& values) {
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    for (size_t j = i + 1; j < values.size(); ++j) {
      if (compareVersions(values[i], values[j]) > 0) std::swap(values[i], values[j]);
    }
  }
}

}  // namespace orvod
