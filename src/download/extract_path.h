// Where an archive entry lands: the target directory, "/" and the entry name
// joined as text and cleaned lexically, which must stay inside the target.
// Pure string functions; nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvod {

// Lexical cleaning: repeated "/" and "." elements removed, ".." resolved
// against the preceding element (dropped at the root, kept when leading a
// relative path), no trailing "/". "" cleans to ".".
std::string cleanPath(std::string_view path);

// The last element of `name` after trailing "/" are removed: "a/b/" gives
// "b", "" gives "." and "///" gives "/".
std::string_view lastPathElement(std::string_view name);

// The destination of `entryName` below `targetDir`, relative to the cleaned
// target: "" when it is the target itself, otherwise a clean relative path
// without "." or ".." elements. An entry that climbs out of the target
// (only ".." can) fails with an error naming the entry. A leading "/" in the
// entry name does not escape: it is joined below the target like any name.
Result<std::string> containedEntryPath(std::string_view targetDir, std::string_view entryName);

// Whether `entryName` is already its own destination below any target: not
// empty, not rooted, and without empty, "." or ".." elements. The cheap test
// by which containedEntryPath spares most names the cleaning.
bool isCleanRelativePath(std::string_view entryName);

// The error for an entry whose destination would leave the target directory;
// the name is quoted with escapes.
Error errEntryOutsideTarget(std::string_view entryName);

}  // namespace orvod
