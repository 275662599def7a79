// How much room is left on the file system that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace orvod {

// The bytes an unprivileged process may still write on the file system of
// `path`, or of its nearest existing ancestor when `path` does not exist yet
// (a directory about to be made). A failed query is an error.
Result<std::uint64_t> freeDiskSpace(const std::filesystem::path& path);

}  // namespace orvod
