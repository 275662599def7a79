// Control of the one long operation (install, update, launch): the operation
// slot (context, HTTP client, pending-cancel flag), pause and resume, the
// checkpoints every long loop calls, and progress emission.
//
// Thread-safe. `cancelMu` guards the slot and `pauseMu` the pause flag; the two
// are never held together and neither is held while emitting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/progress.h"

namespace orvod {

// The per-operation HTTP client lives in net/; the slot only holds it.
namespace net {
class HttpClient;
}

// errAborted for an error that is or wraps an abort or a context
// cancellation; success for success; anything else unchanged.
Error mapAbortErr(const Error& err);

class OperationControl {
 public:
  using ClientFactory = std::function<std::shared_ptr<net::HttpClient>()>;
  using OperationId = std::uint64_t;

  // What a request made now binds to: both empty when no operation runs.
  struct Slot {
    ContextPtr ctx;
    std::shared_ptr<net::HttpClient> client;
  };

  OperationControl(ProgressFn progressFn, ClientFactory clientFactory);

  // Sets the pending-cancel flag, cancels the running operation's context,
  // clears a pause and emits "cancelled". Never fails.
  void cancel();
  void pause();
  void resume();

  // Fills the slot with a fresh context and client (cancelling whatever held
  // it) and clears a pause. Returns the id that endOperation takes.
  OperationId beginOperation();
  // Cancels and clears the slot if operation `id` still owns it; an operation
  // that was taken over by a later one leaves the later one running.
  void endOperation(OperationId id);

  // Maintenance (deleting the stores): from holdOperations() until
  // releaseOperations(), beginOperation waits, so no operation starts while
  // files are being removed. One holder at a time; a second one waits for the
  // first. waitForOperationsToEnd() returns once every operation that began
  // has ended (a cancelled one ends at its next checkpoint).
  void holdOperations();
  void waitForOperationsToEnd();
  void releaseOperations();

  bool isAborted() const;
  // Blocks while paused; errAborted once cancelled, success otherwise.
  Error waitIfPausedOrCancelled();
  void emit(const ProgressPayload& payload) const;

  // The clock every retry pause and progress throttle of the operations
  // reads: realClock() unless a test set another.
  const Clock& clock() const { return *clock_.load(); }
  void setClock(const Clock& clock) { clock_.store(&clock); }
  // The pause between two attempts, bound to the running operation: a
  // cancel ends it at once with errAborted; success once `d` has passed.
  Error sleep(std::chrono::milliseconds d);

  Slot slot() const;

 private:
  ProgressFn progressFn_;
  ClientFactory clientFactory_;
  std::atomic<const Clock*> clock_{&realClock()};

  mutable std::mutex cancelMu_;
  ContextPtr opCtx_;
  std::shared_ptr<net::HttpClient> opClient_;
  bool cancelled_ = false;
  OperationId opId_ = 0;
  OperationId nextOpId_ = 1;
  std::set<OperationId> live_;        // operations begun and not yet ended
  bool held_ = false;                 // a maintenance command holds new operations back
  std::condition_variable gateCond_;  // with cancelMu_: live_ or held_ changed

  std::mutex pauseMu_;
  std::condition_variable pauseCond_;
  bool paused_ = false;
};

// Begins an operation and ends it on every way out of the scope.
class OperationScope {
 public:
  explicit OperationScope(OperationControl& ops) : ops_(ops), id_(ops.beginOperation()) {}
  ~OperationScope() { ops_.endOperation(id_); }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  OperationControl& ops_;
  OperationControl::OperationId id_;
};

}  // namespace orvod
