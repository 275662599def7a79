/*
 * Sends protocol lines to the descriptor, with progress and events encoded first and all going
 * through writeLine.
 */
#include "bridge/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "bridge/protocol.h"
#include "core/json_write.h"

namespace orvod {

Error Output::writeLine(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  const char* p = buf.data();
  size_t left = buf.size();
  // A write may take part of the data: of 100 bytes it may accept 60, and the loop sends the other
  // 40 still under the lock, so no other line gets between.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(ErrorKind::Io, std::string("write stdout: ") + std::strerror(errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

void Output::writeProgress(const ProgressPayload& payload) {
  (void)writeLine(encodeProgress(payload));
}

Error Output::writeEvent(const nlohmann::ordered_json& event) { return writeLine(toJson(event)); }

}  // namespace orvod
