// Unpacking of gzip-compressed tar archives (ustar, pax and GNU headers).
// Both functions stop at the first error and return it; what was written
// before stays on disk. Every destination is kept inside `targetDir`, and no
// symbolic link below it is followed when writing.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace orvod {

// Writes every directory (0755) and regular file (its mode's permission bits,
// less the umask; an existing file is truncated and keeps its own) under
// `targetDir`. Links, devices, FIFOs and sparse files are skipped. A damaged
// gzip stream, its trailer included, fails the extraction.
Error extractTarGz(const std::filesystem::path& archivePath, const std::filesystem::path& targetDir);

// Writes each entry whose full stored name satisfies `keep`, whatever its
// type, as a regular file named after the last element of its name directly
// in `targetDir`, replacing any file there, with mode exactly 0644. Entries
// without data (links) become empty files; a later entry with the same last
// element replaces an earlier one.
Error extractTarGzFiltered(const std::filesystem::path& archivePath,
                           const std::filesystem::path& targetDir,
                           const std::function<bool(std::string_view)>& keep);

}  // namespace orvod
