// First-match searches in a directory tree, used to find engine executables
// and module assemblies.
//
// The walk is depth first, a directory before its contents, entries of a
// directory in ascending byte order, the root itself first. Symbolic links
// are never followed and count as files. Whatever cannot be examined is
// passed over; a search never fails, it only finds nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace orvod {

using Path = std::filesystem::path;
using SkipFn = std::function<bool(const Path&)>;

// First file whose lower-cased name ends with the lower-cased `ext`, asking
// `skip` (when given) first.
std::optional<Path> findFirstFileWithExtSkip(const Path& root, std::string_view ext,
                                             const SkipFn& skip);
std::optional<Path> findFirstFileWithExt(const Path& root, std::string_view ext);
// First file named exactly `name`, letter case included.
std::optional<Path> findFirstFileByName(const Path& root, std::string_view name);
// First file whose own mode has any execute bit.
std::optional<Path> findFirstExecutable(const Path& root);
// First non-directory entry.
std::optional<Path> findFirstFile(const Path& root);

// The client executable inside the first "*.app" bundle of an engine
// directory: Contents/MacOS/Zendro.Client, else the first executable there,
// else the first file there; then the next bundle.
std::optional<Path> findZendroMacExecutable(const Path& engineDir);

}  // namespace orvod
