// The free-space check made before a download writes its first byte, so that
// an install that cannot fit fails at once rather than after filling the
// disk. Each flow works out how much the whole step will still need (what
// it downloads, stores and unpacks, never what is already there) and asks
// here whether that fits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/error.h"

namespace orvod {

// Asked by a download once it knows the size of what it is about to write
// and before it writes any of it: `incoming` bytes still to come, `total`
// the size of the whole file. Its error ends the download unchanged, without
// a retry. Not asked when the response does not give the size.
using BeforeWriteCheck = std::function<Error(std::int64_t incoming, std::int64_t total)>;

// Room kept free beyond what a step needs (the database's log, the logs,
// estimates that fall short): 16 MiB plus 5%.
std::int64_t withSpaceMargin(std::int64_t needBytes);

// Success when `needBytes` plus the margin fits into `freeBytes`; otherwise a
// DiskFull error that gives both figures in GB:
// "Not enough disk space: 12.35 GB needed, 4.56 GB free on <where>".
Error spaceShortfall(std::int64_t needBytes, std::uint64_t freeBytes,
                     const std::filesystem::path& where);

// spaceShortfall against the free space of the file system holding `where`.
// Nothing to check (needBytes <= 0) or a file system that cannot be asked
// gives success. ORVOD_TEST_FREE_BYTES, when it holds a number, stands in
// for the file system's figure (tests play a nearly full disk with it).
Error checkFreeSpace(const std::filesystem::path& where, std::int64_t needBytes);

// What fetching and unpacking an archive of `total` bytes still needs when
// `incoming` of them are yet to come: those bytes plus the unpacked files,
// estimated at twice the archive (program files compress to a half or a
// third).
std::int64_t archiveInstallBytes(std::int64_t incoming, std::int64_t total);

// The check for an archive download that unpacks beside `dir`: checkFreeSpace
// with archiveInstallBytes.
BeforeWriteCheck archiveSpaceCheck(std::filesystem::path dir);

// A full disk named as such in the message a player reads: DiskFull errors
// get the prefix "Not enough disk space: " (once); the kind stays.
Error nameDiskFull(const Error& err);

}  // namespace orvod
