// The order of dotted version strings ("1.10.0" after "1.9.3", "1.2" equal
// to "1.2.0" and to "release-1.2") and module version resolution.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvod {

struct ModuleManifest;

// Negative, 0 or positive as `a` orders before, with or after `b`: the
// difference of the first differing numeric component (missing ones are 0).
std::int64_t compareVersions(std::string_view a, std::string_view b);

// Ascending by compareVersions; equal versions keep no defined order.
void sortVersions(std::vector<std::string>& values);

// The newest version of `moduleName` not newer than `engineVersion`, or "".
std::string resolveModuleVersion(const std::string& moduleName, std::string_view engineVersion,
                                 const ModuleManifest& manifest);

}  // namespace orvod
