/*
 * Keeps one slot for the current operation. beginOperation cancels the context found there,
 * installs a fresh one with a new client and returns an id; endOperation empties the slot only for
 * the id that still owns it. Running work takes its context and client from slot() and calls
 * waitIfPausedOrCancelled between steps, which reports an abort after cancel(). Maintenance calls
 * holdOperations, waitForOperationsToEnd and releaseOperations in that order.
 */
#include "core/operation.h"

#include <utility>

#include "core/stages.h"

namespace orvod {

Error mapAbortErr(const Error& err) {
  if (err.is(ErrorKind::Aborted) || err.is(ErrorKind::Canceled)) return errAborted();
  return err;
}

OperationControl::OperationControl(ProgressFn progressFn, ClientFactory clientFactory)
    : progressFn_(std::move(progressFn)), clientFactory_(std::move(clientFactory)) {}

void OperationControl::cancel() {
  {
    std::lock_guard<std::mutex> lock(cancelMu_);
    cancelled_ = true;
    if (opCtx_) opCtx_->cancel();
  }
  // Wakes a thread parked in waitIfPausedOrCancelled. cancelled_ must be set before this, or the
  // thread could wake, see no abort and carry on working.
  resume();
  emit(ProgressPayload{.stage = stage::kCancelled, .message = "Отменено"});
}

void OperationControl::pause() {
  std::lock_guard<std::mutex> lock(pauseMu_);
  paused_ = true;
}

void OperationControl::resume() {
  {
    std::lock_guard<std::mutex> lock(pauseMu_);
    paused_ = false;
  }
  pauseCond_.notify_all();
}

OperationControl::OperationId OperationControl::beginOperation() {
  // The client is built outside the lock: it may open resources.
  std::shared_ptr<net::HttpClient> client = clientFactory_ ? clientFactory_() : nullptr;
  OperationId id;
  {
    std::unique_lock<std::mutex> lock(cancelMu_);
    // An operation waiting here is not in live_ yet, so waitForOperationsToEnd does not wait for
    // it and the holder cannot deadlock with it.
    gateCond_.wait(lock, [this] { return !held_; });
    if (opCtx_) opCtx_->cancel();
    opCtx_ = Context::make();
    opClient_ = std::move(client);
    cancelled_ = false;
    id = nextOpId_++;
    opId_ = id;
    live_.insert(id);
  }
  resume();
  return id;
}

void OperationControl::endOperation(OperationId id) {
  std::shared_ptr<net::HttpClient> client;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(cancelMu_);
    live_.erase(id);
    // If operations 1 and 2 began in turn, opId_ is 2: ending 1 only takes it out of live_, while
    // ending 2 cancels and empties the slot.
    if (id == opId_) {
      if (opCtx_) opCtx_->cancel();
      opCtx_.reset();
      client = std::move(opClient_);
      cancelled_ = false;
      opId_ = 0;
    }
  }
  gateCond_.notify_all();
}

void OperationControl::holdOperations() {
  std::unique_lock<std::mutex> lock(cancelMu_);
  gateCond_.wait(lock, [this] { return !held_; });
  held_ = true;
}

// Must not be called by a thread that still has its own operation to end, because live_ would then
// never become empty.
void OperationControl::waitForOperationsToEnd() {
  std::unique_lock<std::mutex> lock(cancelMu_);
  gateCond_.wait(lock, [this] { return live_.empty(); });
}

void OperationControl::releaseOperations() {
  {
    std::lock_guard<std::mutex> lock(cancelMu_);
    held_ = false;
  }
  gateCond_.notify_all();
}

bool OperationControl::isAborted() const {
  std::lock_guard<std::mutex> lock(cancelMu_);
  if (cancelled_) return true;
  return opCtx_ && opCtx_->done();
}

Error OperationControl::waitIfPausedOrCancelled() {
  for (;;) {
    if (isAborted()) return errAborted();
    std::unique_lock<std::mutex> lock(pauseMu_);
    if (!paused_) return {};
    pauseCond_.wait(lock);
  }
}

void OperationControl::emit(const ProgressPayload& payload) const {
  if (progressFn_) progressFn_(payload);
}

Error OperationControl::sleep(std::chrono::milliseconds d) {
  (void)clock().sleepFor(slot().ctx, d);
  return isAborted() ? errAborted() : Error();
}

OperationControl::Slot OperationControl::slot() const {
  std::lock_guard<std::mutex> lock(cancelMu_);
  return Slot{opCtx_, opClient_};
}

}  // namespace orvod
