#include "core/clock.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace orvod {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  Error sleepFor(const ContextPtr& ctx, std::chrono::milliseconds d) const override {
    if (!ctx) {
      std::this_thread::sleep_for(d);
      return {};
    }
    // The waker may run after this frame is gone (removeWaker only promises
    // it is not running once it returns), so the wait state is shared.
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    };
    auto w = std::make_shared<Wait>();
    const auto id = ctx->addWaker([w] {
      std::lock_guard<std::mutex> lock(w->mu);
      w->woken = true;
      w->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(w->mu);
      w->cv.wait_for(lock, d, [&] { return w->woken; });
    }
    ctx->removeWaker(id);
    return ctx->err();
  }
};

}  // namespace

const Clock& realClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace orvod
