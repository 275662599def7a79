/*
 * Names new stream files and clears out old ones. Both sides share one prefix and suffix, so a
 * name built here is also recognised for removal.
 */
#include "content/stream_files.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "sys/file_lock.h"

namespace orvod {
namespace {

constexpr std::string_view kPrefix = "manifest-content-";
constexpr std::string_view kSuffix = ".bin";

bool isStreamFileName(std::string_view name) {
  // The name must be longer than the 17 and 4 characters together, so "manifest-content-.bin" does
  // not match.
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

}  // namespace

std::filesystem::path newStreamFilePath(const std::filesystem::path& downloadsDir) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return downloadsDir / fmt::format("{}{}{}", kPrefix, nanos, kSuffix);
}

int removeStreamFiles(const std::filesystem::path& downloadsDir) {
  std::error_code ec;
  // Paths are gathered first so that nothing is deleted during the listing; if that stops on an
  // error, those already found are still tried.
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(downloadsDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (isStreamFileName(it->path().filename().native())) found.push_back(it->path());
  }
  int removed = 0;
  for (const auto& p : found) removed += removeUnlessLocked(p) ? 1 : 0;
  return removed;
}

}  // namespace orvod
