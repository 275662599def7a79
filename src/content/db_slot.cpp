/*
 * Keeps one shared database handle behind a mutex: ensure() opens it when the slot is empty, get()
 * hands out a copy that may be null, and close() empties the slot.
 */
#include "content/db_slot.h"

#include <utility>

#include "content/db_pool.h"

namespace orvod {

std::shared_ptr<sql::Database> DbSlot::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_;
}

Error DbSlot::ensure(const Opener& open) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_) return {};
  auto db = open(!openedBefore_);
  if (!db) return db.error();
  db_ = std::move(*db);
  openedBefore_ = true;
  return {};
}

Error DbSlot::close() {
  std::shared_ptr<sql::Database> db;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptied under the lock, but checkpointed and closed after it, so get() is not held up
    // meanwhile.
    db = std::exchange(db_, nullptr);
  }
  if (!db) return {};
  db->checkpoint();
  return db->close();
}

}  // namespace orvod
