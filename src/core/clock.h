// The one seam for time, as leveldb has its Env: the monotonic clock that
// every progress throttle reads and the pause that every retry schedule
// takes. The daemon uses realClock(); a test hands its own clock to the
// operation control (or to the one transport that takes it), so that no
// retry schedule or throttle waits for real.
#pragma once

#include <chrono>

#include "core/context.h"
#include "core/error.h"

namespace orvod {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // Waits `d` unless `ctx` (may be null: wait the whole time) is cancelled
  // first; then returns the context's error at once. Success otherwise.
  virtual Error sleepFor(const ContextPtr& ctx, std::chrono::milliseconds d) const = 0;
};

// The steady clock and a real, cancellable wait. Shared by the process;
// stateless and thread-safe.
const Clock& realClock();

}  // namespace orvod
