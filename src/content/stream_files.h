// The stream files of manifest installs ("manifest-content-<ns>.bin" in the
// downloads directory): each holds one attempt's spooled response and is
// never read by another attempt.
#pragma once

#include <filesystem>

namespace orvod {

// A new stream file's path in `downloadsDir`, named after the current time
// in nanoseconds since the Unix epoch.
std::filesystem::path newStreamFilePath(const std::filesystem::path& downloadsDir);

// Removes every stream file in `downloadsDir` (those that earlier, failed or
// interrupted attempts left); gives how many. A stream file in use is held
// by a TransientLock on its path, by this process or another daemon on the
// base directory, and stays. Other files stay; a missing directory has none.
int removeStreamFiles(const std::filesystem::path& downloadsDir);

}  // namespace orvod
