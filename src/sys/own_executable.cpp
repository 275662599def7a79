/*
 * Asks the system where the running program lives, through /proc on Linux and dyld on macOS; other
 * systems get no answer.
 */
#include "sys/own_executable.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace orvod {
namespace {

#ifdef __APPLE__
// The system may report the path we were started by, relative to the
// working directory we were started in.
std::string startDir() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}
// Read during static initialisation, so that a later change of the working directory does not
// alter it.
const std::string kStartDir = startDir();
#endif

}  // namespace

std::optional<std::string> ownExecutablePath() {
#if defined(__linux__)
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete and is read again with twice the room.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
#elif defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer the call only stores the size it needs.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  std::filesystem::path p(buf.data());
  if (p.is_relative()) {
    if (kStartDir.empty()) return std::nullopt;
    p = std::filesystem::path(kStartDir) / p;
  }
  return p.lexically_normal().string();
#else
  return std::nullopt;
#endif
}

}  // namespace orvod
