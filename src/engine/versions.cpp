/*
 * Orders dotted version strings by their numbers and picks the module version that fits an engine.
 * Each string is turned into a list of integers, the lists are compared position by position, and
 * both sorting and module resolution rest on that one comparison. No state is kept between calls.
 */
#include "engine/versions.h"

#include <algorithm>
#include <utility>

#include "download/parse_util.h"
#include "engine/manifests.h"

namespace orvod {
namespace {

// Turns "release-1.2" into {1, 2}: the prefix up to the first digit is dropped and the rest is cut
// at the dots. A part that does not parse counts as 0, and the result holds at least one element,
// even for an empty string.
std::vector<std::int64_t> components(std::string_view v) {
  std::size_t start = 0;
  while (start < v.size() && (v[start] < '0' || v[start] > '9')) ++start;
  v.remove_prefix(start);
  std::vector<std::int64_t> out;
  for (;;) {
    const std::size_t dot = v.find('.');
    auto n = parseInt(v.substr(0, dot));
    out.push_back(n ? *n : 0);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::int64_t compareVersions(std::string_view a, std::string_view b) {
  const auto x = components(a);
  const auto y = components(b);
  const std::size_t n = std::max(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter list is padded with zeros, so {1, 2} against {1, 2, 0} runs to the end and gives
    // 0.
    const std::int64_t p = i < x.size() ? x[i] : 0;
    const std::int64_t q = i < y.size() ? y[i] : 0;
    // Callers use only the sign; keep it right where the difference overflows.
    if (p != q) {
      // Subtracting as unsigned wraps instead of being undefined on overflow. A wrapped result has
      // the wrong sign, which the next line detects and replaces with 1 or -1. For 1.10 against
      // 1.9 the result is simply 10 - 9 = 1.
      const auto d = static_cast<std::int64_t>(static_cast<std::uint64_t>(p) - static_cast<std::uint64_t>(q));
      if ((p > q) != (d > 0)) return p > q ? 1 : -1;
      return d;
    }
  }
  return 0;
}

void sortVersions(std::vector<std::string>& values) {
  // After pass i the smallest remaining version stands at i. Writing the bound as i + 1 keeps an
  // empty list from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    for (std::size_t j = i + 1; j < values.size(); ++j) {
      if (compareVersions(values[i], values[j]) > 0) std::swap(values[i], values[j]);
    }
  }
}

std::string resolveModuleVersion(const std::string& moduleName, std::string_view engineVersion,
                                 const ModuleManifest& manifest) {
  const auto it = manifest.modules.find(moduleName);
  if (it == manifest.modules.end()) return "";
  std::vector<std::string> fitting;
  // With versions 1.4, 1.5 and 1.10 and engine 1.5.0, the first two fit (1.5 equals 1.5.0) and 1.5
  // is returned as the last after sorting.
  for (const auto& [version, record] : it->second.versions) {
    if (compareVersions(version, engineVersion) <= 0) fitting.push_back(version);
  }
  if (fitting.empty()) return "";
  sortVersions(fitting);
  return fitting.back();
}

}  // namespace orvod
