#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/strings.h"

namespace orvod {
namespace {

// Callers cut the outside text they quote; this bounds whatever slipped past,
// so one line can never flood the log.
constexpr std::size_t kLogLineLimit = 4096;

}  // namespace

void logLine(std::string_view text) {
  std::string clipped;
  if (text.size() > kLogLineLimit) {
    clipped = clipText(text, kLogLineLimit);
    text = clipped;
  }
  std::string line;
  line.reserve(text.size() + 9);
  line.append("[orvod] ").append(text).push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a diagnostic that cannot be written is dropped
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace orvod
