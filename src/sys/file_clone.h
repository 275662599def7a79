// Giving a second directory entry the bytes of an existing file without
// copying them: a copy-on-write clone where the file system offers one, a
// hard link otherwise.
#pragma once

#include <string>

#include "core/error.h"

namespace orvod {

enum class PlacedBy { Clone, HardLink };

// Creates `name` in directory `dirFd` (which must not have it yet) with the
// bytes of the regular file `sourceName` in directory `sourceDirFd` (or the
// path `sourceName` with AT_FDCWD). A clone is a new file with its own
// inode and mode 0644 less the umask (macOS keeps the source's mode); a hard
// link is the source's own inode, so a later change in place shows through
// both names. On failure `name` does not exist and the error says why (other
// device, link limit, no such file, ...). Without `tryClone` only a link is
// tried: callers placing many files between the same two file systems stop
// asking for clones once one was refused, each attempt costing several calls.
Result<PlacedBy> cloneOrLinkAt(int sourceDirFd, const std::string& sourceName, int dirFd,
                               const std::string& name, bool tryClone = true);

}  // namespace orvod
