/*
 * Walks the colon-separated entries of PATH from left to right and returns the first candidate
 * that stat accepts; it starts nothing and keeps no state between calls.
 */
#include "sys/search_path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace orvod {

std::optional<std::filesystem::path> lookPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* raw = std::getenv("PATH");
  if (raw == nullptr) return std::nullopt;
  std::string_view rest(raw);
  while (true) {
    std::size_t colon = rest.find(':');
    // With no colon left, the count is npos and takes the whole remainder, so the last entry is
    // tried before the loop ends.
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace orvod
