/*
 * A worker thread runs the producer and queues its items for one consumer, with mu_ guarding the
 * queue, the byte counts and the end state. One condition variable serves both sides: the worker
 * waits on it for room, the consumer for an item or the end. The producer is called without the
 * lock, so next() can hand out queued items meanwhile.
 */
#include "content/prefetch.h"

#include <utility>

namespace orvod {

Prefetch::Prefetch(Producer producer, std::size_t maxBytes)
    : producer_(std::move(producer)), maxBytes_(maxBytes), worker_([this] { run(); }) {}

Prefetch::~Prefetch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void Prefetch::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // With maxBytes_ at 100, 60 bytes queued and 40 held make the worker wait, while an empty
      // queue with nothing held always lets it go on.
      changed_.wait(lock, [&] {
        return stop_ || (ready_.empty() && heldBytes_ == 0) || readyBytes_ + heldBytes_ < maxBytes_;
      });
      if (stop_) return;
    }
    auto item = producer_();
    std::lock_guard<std::mutex> lock(mu_);
    if (!item.ok()) {
      failure_ = item.error();
      ended_ = true;
    } else if (!*item) {
      ended_ = true;
    } else {
      readyBytes_ += (*item)->data.size();
      ready_.push_back(std::move(**item));
    }
    changed_.notify_all();
    if (ended_) return;
  }
}

Result<std::optional<PreparedFile>> Prefetch::next() {
  std::unique_lock<std::mutex> lock(mu_);
  // The consumer is done with the item it had.
  if (heldBytes_ > 0) {
    heldBytes_ = 0;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
  if (ready_.empty()) {
    if (!failure_.ok()) return failure_;
    return std::optional<PreparedFile>();
  }
  PreparedFile item = std::move(ready_.front());
  ready_.pop_front();
  readyBytes_ -= item.data.size();
  heldBytes_ = item.data.size();
  lock.unlock();
  changed_.notify_all();
  return std::optional<PreparedFile>(std::move(item));
}

}  // namespace orvod
