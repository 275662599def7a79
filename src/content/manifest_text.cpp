/*
 * Converts between manifest text and a list of entries. Parsing checks the size and header first,
 * then walks the lines with one cursor, so skipped lines take no index in the result. Building
 * reorders the caller's list by path, so positions taken from a parse no longer hold afterwards.
 */
#include "content/manifest_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "content/blake2b.h"
#include "core/strings.h"
#include "sys/numbers.h"

namespace orvod {

Result<std::vector<ManifestEntry>> parseManifestText(std::string_view text) {
  if (text.size() > kMaxManifestTextBytes) {
    return Error(ErrorKind::Limit, fmt::format("manifest of {} bytes exceeds the limit of {} bytes",
                                               text.size(), kMaxManifestTextBytes));
  }
  const std::size_t firstEnd = text.find('\n');
  const std::string_view header = trimSpace(text.substr(0, firstEnd));
  if (header != kManifestHeader) {
    return Error(ErrorKind::Parse,
                 fmt::format("Unknown manifest header: {:?}", header.substr(0, 80)));
  }
  std::vector<ManifestEntry> entries;
  // One entry a line at most: growing the list line by line would move it
  // some fifteen times at 20,000 entries.
  entries.reserve(std::min<std::size_t>(
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), kMaxManifestEntries));
  // Text without any newline is all header: the cursor starts at the end and the result is an
  // empty list, not an error.
  std::size_t pos = firstEnd == std::string_view::npos ? text.size() : firstEnd + 1;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimSpace(text.substr(pos, end - pos));
    // Moved on before the checks below, so that a skipped line cannot stall the loop.
    pos = end + 1;
    if (line.empty()) continue;
    // Only the first blank splits the line, so a path may hold blanks itself: "AB12 docs/read
    // me.txt" gives the path "docs/read me.txt".
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view hashPart = trimSpace(line.substr(0, blank));
    auto bytes = decodeHexBytes(hashPart);
    if (!bytes.ok()) continue;
    const std::string_view path = trimSpace(line.substr(blank + 1));
    if (path.find('\0') != std::string_view::npos) {
      return Error(ErrorKind::Parse,
                   fmt::format("invalid path in manifest: {:?}", clipText(path, 80)));
    }
    // Tested before the append: exactly kMaxManifestEntries entries pass and the next accepted
    // line fails. Skipped lines do not count.
    if (entries.size() == kMaxManifestEntries) {
      return Error(ErrorKind::Limit,
                   fmt::format("manifest holds more than {} entries", kMaxManifestEntries));
    }
    entries.push_back(ManifestEntry{.path = std::string(path), .hashBuf = std::move(*bytes)});
  }
  return entries;
}

std::string buildManifestText(std::vector<ManifestEntry>& entries) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  std::string text(kManifestHeader);
  text += '\n';
  for (const auto& e : entries) {
    text += hexUpper(e.hashBuf);
    text += ' ';
    text += e.path;
    text += '\n';
  }
  return text;
}

}  // namespace orvod
