// The six native libraries the engine loads from its application bundle
// (FreeType, libpng, SDL3, OpenAL, libsodium, zstd). When an engine lacks
// them they are fetched as Homebrew bottles into a directory shared by all
// engines ("<base>/runtime-libs"), then copied into the bundle's Resources
// and executable directories and into the engine's private .NET runtime.
//
// Runs on the launching request's task; downloads honour pause and cancel.
// Two launches at once may both write the shared directory; nothing orders
// them.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace orvod {
class OperationControl;
}

namespace orvod::platform {

inline constexpr std::string_view kBrewPlatformStamp = ".brew-platform";

// "<baseDir>/runtime-libs".
std::filesystem::path extraLibDir(const std::filesystem::path& baseDir);
// "<engineDir>/Orvo Haven.app/Contents/Resources" and ".../MacOS".
std::filesystem::path engineResourcesDir(const std::filesystem::path& engineDir);
std::filesystem::path engineExecutableDir(const std::filesystem::path& engineDir);

// Whether `dir` holds all six libraries as non-empty files.
bool hasMacLibraries(const std::filesystem::path& dir);

// Returns an empty path when the engine's Resources already holds the six
// (nothing else is done then), else the shared library directory after
// filling it as needed and copying it into the engine. The directory is
// emptied first when its platform stamp names another macOS generation, and
// the stamp is written after a complete copy.
Result<std::filesystem::path> ensureMacLibraries(OperationControl& ops,
                                                 const std::filesystem::path& baseDir,
                                                 const std::filesystem::path& engineDir);

}  // namespace orvod::platform
