/*
 * Starts the daemon as a child process and exchanges lines with it, parsing its output as JSON.
 * Reading consumes a line for good; lines passed over by a search remain only in `skipped_`, until
 * the next search clears it.
 */
#include "support/orvod_process.h"

namespace orvod::test {

// Relies on member order: baseDir_ is set before child_ uses it, and child_ is destroyed, killing
// the daemon, before base_.
OrvodProcess::OrvodProcess(const std::vector<std::string>& env, const std::string& binary,
                           const std::filesystem::path& baseDir)
    : baseDir_(baseDir.empty() ? base_.path() : baseDir),
      child_(std::make_unique<ChildProcess>(
          std::vector<std::string>{binary.empty() ? orvodBinary() : binary, baseDir_.string()},
          env)) {}

void OrvodProcess::send(const std::string& line) { child_->write(line + "\n"); }

std::optional<nlohmann::json> OrvodProcess::next(std::chrono::milliseconds timeout) {
  auto line = child_->readLine(timeout);
  if (!line) return std::nullopt;
  // A line that is not JSON throws instead of returning nothing.
  return nlohmann::json::parse(*line);
}

std::optional<nlohmann::json> OrvodProcess::nextMatching(
    const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  skipped_.clear();
  for (;;) {
    // One deadline covers all reads: after 4 of 10 seconds, the next read may wait 6.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto msg = next(left);
    if (!msg) return std::nullopt;
    if (pred(*msg)) return msg;
    skipped_.push_back(std::move(*msg));
  }
}

std::optional<nlohmann::json> OrvodProcess::responseFor(std::int64_t id,
                                                        std::chrono::milliseconds timeout) {
  return nextMatching(
      [id](const nlohmann::json& m) { return m.value("type", "") == "response" && m.value("id", -1) == id; },
      timeout);
}

}  // namespace orvod::test
