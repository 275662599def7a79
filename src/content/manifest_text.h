// The content manifest text: a header line, then one "HEX PATH" line per
// file. Parsing is lenient (blank, hash-less and non-hex lines are skipped);
// building gives the exact text whose BLAKE2b-256 is the manifest digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvod {

inline constexpr std::string_view kManifestHeader = "Zendro Content Manifest 1";

// One accepted manifest line.
struct ManifestEntry {
  std::string path;                   // trimmed path, "/" separators
  std::vector<std::uint8_t> hashBuf;  // the decoded hash
};

// Bounds on a content manifest, far above the largest builds (tens of
// thousands of files at some 130 bytes a line): a text or an entry count
// beyond them is refused (kind Limit).
inline constexpr std::size_t kMaxManifestTextBytes = 32u << 20;
inline constexpr std::size_t kMaxManifestEntries = 500'000;

// The entries of `text`, in line order; an entry's position is its index in
// the download protocol. A first line other than the header (white space
// around it ignored) fails with "Unknown manifest header: %q" (cut to 80 bytes).
// A path holding a NUL byte, which no file can have, fails the whole text.
Result<std::vector<ManifestEntry>> parseManifestText(std::string_view text);

// The header and one "HEX PATH" line per entry, sorted by path byte by byte,
// each line ending in "\n". Sorts `entries` in place.
std::string buildManifestText(std::vector<ManifestEntry>& entries);

}  // namespace orvod
