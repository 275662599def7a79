#include "content/manifest_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/strings.h"
#include "download/parse_util.h"

namespace orvod {
namespace {

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Result<std::vector<manifestEntry>> parseManifestText(std::string_view text) {
  const std::size_t firstEnd = text.find('\n');
  const std::string_view header = trimSpace(text.substr(0, firstEnd));
  if (header != kManifestHeader) {
    return Error(ErrorKind::Parse,
                 fmt::format("Unknown manifest header: {:?}", header.substr(0, 80)));
  }
  std::vector<manifestEntry> entries;
  std::size_t pos = firstEnd == std::string_view::npos ? text.size() : firstEnd + 1;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view hashPart = trimSpace(line.substr(0, blank));
    auto bytes = decodeHexBytes(hashPart);
    if (!bytes) continue;
    entries.push_back(manifestEntry{.Path = std::string(trimSpace(line.substr(blank + 1))),
                                    .HashHex = upperAscii(hashPart),
                                    .HashBuf = std::move(*bytes)});
  }
  return entries;
}

std::string buildManifestText(std::vector<manifestEntry>& entries) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(entries.begin(), entries.end(),
            [](const manifestEntry& a, const manifestEntry& b) { return a.Path < b.Path; });
  std::string text(kManifestHeader);
  text += '\n';
  for (const auto& e : entries) {
    text += e.HashHex;
    text += ' ';
    text += e.Path;
    text += '\n';
  }
  return text;
}

}  // namespace orvod
