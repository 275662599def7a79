/*
 * Carries cancellation down a tree of contexts: a child hangs a waker on its parent, so cancelling
 * the parent cancels the child within the same call. Locks are therefore taken parent first, then
 * child. A deadline is only compared with the clock when done() or err() is asked, so its passing
 * runs no waker.
 */
#include "core/context.h"

namespace orvod {

std::shared_ptr<Context> Context::make() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::makeChild(const std::shared_ptr<Context>& parent,
                                            std::optional<Clock::time_point> deadline) {
  auto child = std::shared_ptr<Context>(new Context());
  child->deadline_ = deadline;
  if (parent) {
    if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
      child->deadline_ = parent->deadline_;
    }
    child->parent_ = parent;
    // The raw pointer is safe: the destructor removes this waker before the
    // child's members go away, and removeWaker waits for a running waker.
    Context* raw = child.get();
    // Under a parent already cancelled, addWaker calls this lambda at once and returns 0: the
    // child starts out cancelled and its destructor has nothing to remove.
    child->parentWaker_ = parent->addWaker([raw] { raw->cancel(); });
  }
  return child;
}

Context::~Context() {
  if (parent_) parent_->removeWaker(parentWaker_);
}

void Context::cancel() {
  std::lock_guard<std::mutex> lock(wakerMu_);
  // Setting the flag under the lock means addWaker either sees it or has its entry in the map
  // before the loop below.
  if (cancelled_.exchange(true)) return;
  for (auto& [id, fn] : wakers_) fn();
  wakers_.clear();
}

bool Context::done() const {
  if (cancelled_.load()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

Error Context::err() const {
  if (cancelled_.load()) return Error(ErrorKind::Canceled, "context canceled");
  if (deadline_ && Clock::now() >= *deadline_) {
    return Error(ErrorKind::DeadlineExceeded, "context deadline exceeded");
  }
  return {};
}

Context::WakerId Context::addWaker(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(wakerMu_);
  if (cancelled_.load()) {
    fn();
    return 0;
  }
  WakerId id = nextWaker_++;
  wakers_.emplace(id, std::move(fn));
  return id;
}

void Context::removeWaker(WakerId id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(wakerMu_);
  wakers_.erase(id);
}

}  // namespace orvod
