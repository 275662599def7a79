#include "sql/db_pool.h"

#include <utility>

namespace orvod::sql {

Lease::~Lease() {
  if (owner_ && conn_) owner_->release(std::move(conn_));
}

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path,
                                                 DatabaseOptions options) {
  auto db = std::make_shared<Database>(PrivateTag{}, path, options);
  auto conn = db->connect();
  if (!conn.ok()) return conn.error();
  db->idle_.push_back(std::move(*conn));
  return db;
}

Database::~Database() = default;

Result<std::unique_ptr<Connection>> Database::connect() const {
  auto conn = Connection::open(path_);
  if (!conn.ok()) return conn.error();
  // Every connection carries the same settings. Their failures are ignored:
  // a file that is no database at all fails at its first real statement.
  (void)(*conn)->exec("PRAGMA busy_timeout = 5000;");
  // Pages of 16 KiB instead of 4 KiB: a quarter of the page writes for the
  // large values this database holds, at no cost in file size. It takes
  // effect only while the file is still empty (before the switch to WAL);
  // an existing database keeps its pages.
  (void)(*conn)->exec("PRAGMA page_size = 16384;");
  (void)(*conn)->exec("PRAGMA journal_mode = WAL;");
  if (options_.fast) {
    (void)(*conn)->exec("PRAGMA synchronous = OFF;");
    (void)(*conn)->exec("PRAGMA temp_store = MEMORY;");
    (void)(*conn)->exec("PRAGMA cache_size = -65536;");
    (void)(*conn)->exec("PRAGMA mmap_size = 268435456;");
  }
  (void)(*conn)->exec("PRAGMA foreign_keys = ON;");
  // Freed pages go to the free list as they are instead of being overwritten
  // with zeros first (the platform's build may turn that on): deleting a
  // version's files would otherwise write them all again, through the log.
  // A setting of this connection only; the file does not record it.
  (void)(*conn)->exec("PRAGMA secure_delete = FAST;");
  return conn;
}

Result<Lease> Database::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error::make("database is closed");
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
  }
  // Opening touches the file system: done outside the lock.
  auto conn = connect();
  if (!conn.ok()) return conn.error();
  return Lease(shared_from_this(), std::move(*conn));
}

void Database::release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_ && idle_.size() < options_.maxIdle) {
      // Only the connection handed out next keeps its page cache: each may
      // grow to the cache size while in use, and several idle ones would
      // hold that many times over. The next lease then starts warm, instead
      // of faulting in a fresh cache page by page.
      if (!idle_.empty()) idle_.back()->releaseMemory();
      idle_.push_back(std::move(conn));
      return;
    }
  }
  (void)conn->close();
}

void Database::checkpoint() {
  auto lease = acquire();
  if (!lease.ok()) return;
  (void)(*lease)->exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

Error Database::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  Error first;
  for (auto& conn : idle) {
    Error err = conn->close();
    if (!err.ok() && first.ok()) first = err;
  }
  return first;
}

}  // namespace orvod::sql
