// A clock for tests (core/clock.h): pauses are recorded and return at once
// unless `realSleep` is set; with `fakeNow` set, now() steps by `tick` at
// every call (zero: a frozen clock), otherwise it is the real clock. A cancelled context still ends
// a pause.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace orvod::test {

class TestClock final : public Clock {
 public:
  std::atomic<bool> fakeNow{false};
  std::atomic<std::chrono::milliseconds> tick{std::chrono::milliseconds(0)};
  std::atomic<bool> realSleep{false};

  TimePoint now() const override {
    if (!fakeNow) return realClock().now();
    const auto step = tick.load();
    std::lock_guard<std::mutex> lock(mu_);
    fakeNow_ += step;
    return fakeNow_;
  }

  Error sleepFor(const ContextPtr& ctx, std::chrono::milliseconds d) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
    }
    if (realSleep) return realClock().sleepFor(ctx, d);
    return ctx ? ctx->err() : Error();
  }

  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  void clearSleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable TimePoint fakeNow_{};
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace orvod::test
