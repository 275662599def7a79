/*
 * Opens, hands out and closes one shared database pointer under a mutex, with a count of holds
 * that keeps new openings waiting.
 */
#include "sql/db_slot.h"

#include <utility>

#include "sql/db_pool.h"

namespace orvod {

std::shared_ptr<sql::Database> DbSlot::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_;
}

Error DbSlot::ensure(const Opener& open) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait gives up the mutex, so get() and close() still run while a hold is alive.
  released_.wait(lock, [this] { return holds_ == 0; });
  if (db_) return {};
  auto db = open(!openedBefore_);
  if (!db.ok()) return db.error();
  db_ = std::move(*db);
  openedBefore_ = true;
  return {};
}

Error DbSlot::close() {
  std::shared_ptr<sql::Database> db;
  {
    std::lock_guard<std::mutex> lock(mu_);
    db = std::exchange(db_, nullptr);
  }
  if (!db) return {};
  // Has to come before close(), after which the pool refuses the lease checkpoint() needs.
  db->checkpoint();
  return db->close();
}

DbSlot::ClosedHold::ClosedHold(DbSlot& slot) : slot_(slot) {
  std::lock_guard<std::mutex> lock(slot_.mu_);
  ++slot_.holds_;
}

DbSlot::ClosedHold::~ClosedHold() {
  {
    std::lock_guard<std::mutex> lock(slot_.mu_);
    --slot_.holds_;
  }
  slot_.released_.notify_all();
}

}  // namespace orvod
