// Where the daemon keeps its files when the front end names no directory.
#pragma once

#include <filesystem>

namespace orvod {

// `arg` when non-empty; otherwise $TMPDIR (or "/tmp" when unset or empty)
// joined with "orvo". Creates nothing.
std::filesystem::path resolveBaseDir(const char* arg);

}  // namespace orvod
