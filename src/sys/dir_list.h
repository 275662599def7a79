// Directory listings in name order, as the library fix-ups walk them, and
// directory creation with an explicit mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvod {

struct DirEntry {
  std::string name;
  bool isDir = false;        // the entry itself (a link to a directory is not one)
  std::int64_t ownSize = 0;  // the entry's own size, links not followed
};

// The entries of `dir` (without "." and "..") sorted by name bytes. A missing
// or unreadable directory is an error naming it.
Result<std::vector<DirEntry>> listDir(const std::filesystem::path& dir);

// Creates `dir` and its missing parents with `mode` (less the umask), like
// "mkdir -p". An existing directory is success; the error names the path.
Error makeDirs(const std::filesystem::path& dir, unsigned mode = 0755);

}  // namespace orvod
