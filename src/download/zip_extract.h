// Unpacking of zip archives, entry by entry in central-directory order.
// Both functions stop at the first error and return it; what was written
// before stays on disk. Every destination is kept inside `targetDir`, and no
// symbolic link below it is followed when writing. Entries recorded as
// symbolic links are written as regular files holding the link text.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "download/progress_throttle.h"

namespace orvod {

class OperationControl;

// Directories get 0755; files the permission bits recorded in the archive,
// less the umask (an existing file is truncated and keeps its own).
Error extractZipArchive(const std::filesystem::path& zipPath, const std::filesystem::path& targetDir);

// Like extractZipArchive, but files are always created 0666 (less the umask),
// the operation's pause and cancel are honoured before each entry (a cancel
// returns "aborted"), and progress events with stage `stage` and a percent of
// files done are emitted: one at the start (0, or 100 for an archive without
// files), then at most one a second while files are written, one when the last
// file is done and a final one at 100. `now` replaces the clock in tests.
Error extractZipWithProgress(OperationControl& ops, const std::filesystem::path& zipPath,
                             const std::filesystem::path& targetDir, std::string_view stage);

}  // namespace orvod
