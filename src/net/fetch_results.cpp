/*
 * Brings the results of front-end fetches to the threads that wait for them. beginFetch hands out
 * an id with a one-result queue, complete finds the queue by id and offers the result, and wait
 * takes it or gives up at a deadline or when the context is done. The table and each queue have
 * their own mutex, and the two are not held together.
 */
#include "net/fetch_results.h"

#include <nlohmann/json.hpp>

#include "core/json_read.h"

namespace orvod::net {
namespace {

Error typeError(const char* key, const char* want) {
  return Error(ErrorKind::Parse,
               std::string("net-fetch-result: \"") + key + "\" must be " + want);
}

}  // namespace

Result<NetFetchResultArgs> parseNetFetchResultArgs(const nlohmann::json& raw) {
  NetFetchResultArgs out;
  // Null args keep the defaults, ok = false and status 0, so they read as a failed fetch. A null
  // member likewise keeps its default.
  if (raw.is_null()) return out;
  if (!raw.is_object()) return Error(ErrorKind::Parse, "net-fetch-result: args must be an object");
  if (const auto* v = findMemberCI(raw, "ok"); v && !v->is_null()) {
    if (!v->is_boolean()) return typeError("ok", "a boolean");
    out.ok = v->get<bool>();
  }
  if (const auto* v = findMemberCI(raw, "status"); v && !v->is_null()) {
    // Unsigned values need their own upper test: 18446744073709551615 reads as -1 in 64 signed
    // bits and would pass both signed bounds. After these checks the value fits an int.
    if (!v->is_number_integer() || v->get<std::int64_t>() < INT32_MIN ||
        (v->is_number_unsigned() ? v->get<std::uint64_t>() > INT32_MAX
                                 : v->get<std::int64_t>() > INT32_MAX)) {
      return typeError("status", "an integer");
    }
    out.status = v->get<int>();
  }
  if (const auto* v = findMemberCI(raw, "headers"); v && !v->is_null()) {
    if (!v->is_object()) return typeError("headers", "an object of strings");
    for (const auto& [name, value] : v->items()) {
      if (!value.is_string()) return typeError("headers", "an object of strings");
      out.headers[name] = value.get<std::string>();
    }
  }
  if (const auto* v = findMemberCI(raw, "error"); v && !v->is_null()) {
    if (!v->is_string()) return typeError("error", "a string");
    out.error = v->get<std::string>();
  }
  return out;
}

bool FetchResultQueue::offer(NetFetchResultArgs result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second result is refused, not swapped in, so the waiter sees the one that came first.
    if (result_) return false;
    result_ = std::move(result);
  }
  cv_.notify_all();
  return true;
}

std::optional<NetFetchResultArgs> FetchResultQueue::wait(const ContextPtr& ctx,
                                                         Context::Clock::time_point deadline) {
  Context::WakerId waker = 0;
  if (ctx) {
    // The waker captures this queue, so it has to be removed before wait returns. It also locks
    // mu_, which is why it is added and removed while mu_ is not held.
    waker = ctx->addWaker([this] {
      // Taking the lock orders this wake-up after the waiter's check.
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
  }
  std::optional<NetFetchResultArgs> out;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The context's own deadline caps the wait: with 13 s given and 8 s left in the context, it
    // ends after 8 s.
    if (ctx && ctx->deadline() && *ctx->deadline() < deadline) deadline = *ctx->deadline();
    // The condition is tested before sleeping, so a result offered before the wait began is taken
    // at once. Spurious wake-ups just test it again.
    cv_.wait_until(lock, deadline, [&] { return result_.has_value() || (ctx && ctx->done()); });
    // Looked at before anything else, so a result that is present is returned even if the context
    // is done too.
    if (result_) {
      out = std::move(*result_);
      result_.reset();
    }
  }
  if (ctx) ctx->removeWaker(waker);
  return out;
}

void ElectronFetchState::setEmitter(FetchEmitter emitter) {
  std::lock_guard<std::mutex> lock(mu_);
  emit_ = std::move(emitter);
}

// Returns a copy, which lets the caller write its line after the lock is released.
FetchEmitter ElectronFetchState::emitter() {
  std::lock_guard<std::mutex> lock(mu_);
  return emit_;
}

ElectronFetchState::Pending ElectronFetchState::beginFetch() {
  auto queue = std::make_shared<FetchResultQueue>();
  std::lock_guard<std::mutex> lock(mu_);
  // Ids start at 1 and are not reused, so a late result cannot reach a newer fetch.
  std::int64_t id = nextId_++;
  pending_.emplace(id, queue);
  return Pending{id, std::move(queue)};
}

// An id that is no longer in the table is ignored. The queue itself lives on while a Pending or a
// running complete still holds it.
void ElectronFetchState::endFetch(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(id);
}

void ElectronFetchState::complete(std::int64_t id, NetFetchResultArgs result) {
  std::shared_ptr<FetchResultQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // The shared pointer keeps the queue alive if endFetch erases the entry between this unlock
    // and the offer; the result then simply goes unread.
    queue = it->second;
  }
  queue->offer(std::move(result));
}

// Process-wide on purpose, not in the Service: results arrive on the reading
// thread of the line protocol, which only knows the fetch id, and the fetch
// they answer may belong to any task, inside an operation or not. Never
// destroyed, so a late result on the reading thread never meets a destroyed
// table at exit.
ElectronFetchState& electronFetchState() {
  static ElectronFetchState* state = new ElectronFetchState();  // lives for the process
  return *state;
}

void setElectronFetchEmitter(FetchEmitter emitter) {
  electronFetchState().setEmitter(std::move(emitter));
}

void completeElectronFetch(std::int64_t id, NetFetchResultArgs result) {
  electronFetchState().complete(id, std::move(result));
}

}  // namespace orvod::net
