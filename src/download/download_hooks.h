// The clock and the pause between attempts used by the downloads, replaceable
// so that tests neither wait out retry schedules nor the one-second progress
// throttle.
#pragma once

#include <chrono>
#include <functional>

#include "download/progress_throttle.h"

namespace orvod {

class OperationControl;

struct DownloadHooks {
  // Pauses before the next attempt. Empty: sleep, waking early when the
  // operation is cancelled (the next checkpoint then reports the abort).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The clock of the progress throttle. Empty: the monotonic clock.
  std::function<ProgressClock::time_point()> now;
};

// Runs `hooks.sleep`, or the default sleep bound to `ops`'s operation.
void retryPause(const DownloadHooks& hooks, OperationControl& ops, std::chrono::milliseconds d);
ProgressClock::time_point hookNow(const DownloadHooks& hooks);

}  // namespace orvod
