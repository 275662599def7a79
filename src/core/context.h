// Cancellation context: the handle one operation hands to everything it
// starts, so that one cancel stops all of it.
//
// A context is cancelled explicitly, by its parent, or by passing its
// deadline. Blocked waiters (a transfer, a wait for a fetch result) register a
// waker that runs once when the context is cancelled. Thread-safe; shared by
// std::shared_ptr because every request of an operation holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace orvod {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using WakerId = std::uint64_t;

  // A root context, cancelled only by cancel().
  static std::shared_ptr<Context> make();
  // A child that is cancelled with `parent` and, when given, at `deadline`
  // (or at the parent's deadline when that comes sooner).
  static std::shared_ptr<Context> makeChild(const std::shared_ptr<Context>& parent,
                                            std::optional<Clock::time_point> deadline = {});

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children; runs every waker once. Idempotent.
  void cancel();
  // True once cancelled or past the deadline. Never blocks.
  bool done() const;
  // Why the context is done: Canceled or DeadlineExceeded; success while live.
  Error err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Registers `fn` to run once on cancel (right away, on this thread, when the
  // context is already cancelled). Wakers run with the context's waker lock
  // held: they must only signal (notify, wake a poll) and never call back into
  // this context. After removeWaker returns the waker is not running and will
  // not run.
  WakerId addWaker(std::function<void()> fn);
  void removeWaker(WakerId id);

 private:
  Context() = default;

  std::atomic<bool> cancelled_{false};
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Context> parent_;
  WakerId parentWaker_ = 0;

  std::mutex wakerMu_;
  WakerId nextWaker_ = 1;
  std::map<WakerId, std::function<void()>> wakers_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace orvod
