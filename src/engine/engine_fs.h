// File system helpers of the engine and module installers: names that must
// stay one directory level below their parent, directory creation and small
// file writes with fixed permissions.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace orvod {

// Success when `value` names exactly one entry inside a directory: not empty,
// not "." or "..", without "/" or NUL, without blanks around it (" .. " is
// refused like ".."). Otherwise an error such as
// `Invalid engine version "../x"` (with `what` = "engine version"). Versions
// and names come from servers and manifests and become directory names, so
// every one is checked before it is joined to a path.
Error checkPathElement(std::string_view what, std::string_view value);
bool isSafePathElement(std::string_view value);

// Creates or replaces the regular file `path` with `data` and sets its
// permissions to `mode`. A symbolic link at `path` is not followed.
Error writeFileWithMode(const std::filesystem::path& path, std::string_view data, int mode);

}  // namespace orvod
