// The launch log "orvo-launch.log" in the log directory: each start appends a
// description block (the authentication variables' status, never their
// secret values, and the arguments), then the game's own output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/posix_file.h"

namespace orvod::launch {

inline constexpr const char* kLaunchLogName = "orvo-launch.log";
inline constexpr const char* kOldLaunchLogName = "orvo-launch.log.1";
// A launch log larger than this is set aside when the next launch starts.
inline constexpr std::int64_t kLaunchLogLimit = 32ll << 20;

// The eight lines of a description block for a command's environment and
// arguments.
std::vector<std::string> launchBlockLines(const std::vector<std::string>& env,
                                          const std::vector<std::string>& args);

// Logs the block's lines to standard error and appends the block to the
// launch log (creating `logDir`); a log that cannot be written is skipped.
void logLaunchEnvAndArgs(const std::string& logDir, const std::vector<std::string>& env,
                         const std::vector<std::string>& args);

// Called at the start of a launch: when the launch log is larger than
// `limit` bytes, it becomes "orvo-launch.log.1" (replacing an older one) and
// the launch starts a new log, so the last two are kept. A failure is logged
// and the launch appends as before.
void rotateLaunchLog(const std::string& logDir, std::int64_t limit = kLaunchLogLimit);

// The launch log opened for appending (close-on-exec, mode 0644 when created);
// an invalid descriptor when it cannot be opened.
UniqueFd openLaunchLog(const std::string& logDir);
std::string launchLogPath(const std::string& logDir);

// Arguments joined by single spaces, as the log lines show them.
std::string joinArgs(const std::vector<std::string>& args);

}  // namespace orvod::launch
