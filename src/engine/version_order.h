// The order of dotted version strings: numeric per component, so 1.10 comes
// after 1.9, and 1.2 equals 1.2.0 and release-1.2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvod {

// Negative, zero or positive as `a` orders before, with or after `b`: the
// difference of the first differing components (callers use only the sign).
std::int64_t compareVersions(std::string_view a, std::string_view b);

// Sorts ascending by compareVersions.
void sortVersions(std::vector<std::string>& values);

}  // namespace orvod
