/*
 * Picks the base directory; with no argument and TMPDIR set to /var/tmp, it gives /var/tmp/orvo.
 */
#include "app/base_dir.h"

#include <cstdlib>

namespace orvod {

std::filesystem::path resolveBaseDir(const char* arg) {
  if (arg != nullptr && *arg != '\0') return arg;
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path root = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return root / "orvo";
}

}  // namespace orvod
