// The service's content database handle: absent until opened, then shared by
// every task that asks for it until the maintenance commands close it.
//
// Thread-safe. Callers copy the shared pointer out and use it without any
// lock; closing only takes the handle out of the slot and closes the pool,
// which finishes tasks' connections when they hand them back (db_pool.h), so
// a task never sees its handle destroyed under it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"

namespace orvod {

namespace sql {
class Database;
}

class DbSlot {
 public:
  // `first` is true for the slot's first opening, which happens before any
  // task of this process can have written to the database.
  using Opener = std::function<Result<std::shared_ptr<sql::Database>>(bool first)>;

  // The open database, or null. Callers keep the copy for as long as they
  // use it, without any lock.
  std::shared_ptr<sql::Database> get() const;

  // Succeeds at once when a database is open; otherwise runs `open` and keeps
  // its result on success. Concurrent callers wait for one opening rather
  // than opening twice.
  Error ensure(const Opener& open);

  // Forgets the database, checkpoints its write-ahead log and closes it.
  // Success when none is open; otherwise the close's outcome.
  Error close();

  // While a hold is alive, ensure() waits instead of opening, so the database
  // files can be removed without a task opening them again half-way (and
  // then writing into a file that no longer has a name).
  class ClosedHold {
   public:
    explicit ClosedHold(DbSlot& slot);
    ~ClosedHold();
    ClosedHold(const ClosedHold&) = delete;
    ClosedHold& operator=(const ClosedHold&) = delete;

   private:
    DbSlot& slot_;
  };

 private:
  // Held for a whole opening, which serialises first openings (get() waits
  // for an opening in progress); otherwise only to copy or swap the pointer.
  mutable std::mutex mu_;
  std::condition_variable released_;
  int holds_ = 0;
  std::shared_ptr<sql::Database> db_;
  bool openedBefore_ = false;
};

}  // namespace orvod
