// The one-second throttle shared by every loop that reports byte or item
// progress.
#pragma once

#include <chrono>

namespace orvod {

using ProgressClock = std::chrono::steady_clock;

// False when less than one second has passed since `lastEmit`; otherwise sets
// `lastEmit` to now and returns true. Start a loop with `lastEmit` = now so the
// first event comes no earlier than one second in.
bool shouldEmitProgress(ProgressClock::time_point& lastEmit,
                        ProgressClock::time_point now = ProgressClock::now());

}  // namespace orvod
