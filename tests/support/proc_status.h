// Figures of a running process from /proc/<pid>/status (Linux), for tests
// that bound a daemon's memory.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

namespace orvod::test {

// The figure `key` ("VmHWM", "RssAnon", ...) in KiB; nothing when the
// process or the key is not there.
inline std::optional<long> procStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

}  // namespace orvod::test
