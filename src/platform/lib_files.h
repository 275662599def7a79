// File helpers of the native-library provisioning: presence tests and the
// copies into an engine's bundle.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace orvod::platform {

// True when `dir` is not empty and "<dir>/<name>" exists (links followed) with
// a size above zero. Empty files count as missing: the flattened bottle
// extraction turns links into empty files.
bool hasFile(const std::filesystem::path& dir, std::string_view name);

// Copies the bytes of `src` (links followed) into `dst`, created or truncated,
// then sets `dst`'s mode to 0644. The first error, the close of `dst`
// included, is returned.
Error copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies every non-directory "*.dylib" of `srcDir` whose target (links
// followed) is a non-empty file to the same name in `dstDir`, which must
// exist. Links arrive as the data they point to. A listing error or the first
// copy error ends the copying and is returned.
Error copyDylibs(const std::filesystem::path& srcDir, const std::filesystem::path& dstDir);

}  // namespace orvod::platform
