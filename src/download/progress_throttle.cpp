/*
 * Lets one event through per interval; refused calls leave the stored time unchanged.
 */
#include "download/progress_throttle.h"

namespace orvod {

bool shouldEmitProgress(ProgressClock::time_point& lastEmit, ProgressClock::time_point now) {
  if (now - lastEmit < std::chrono::seconds(1)) return false;
  lastEmit = now;
  return true;
}

}  // namespace orvod
