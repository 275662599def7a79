// The content database as shared by request tasks: a small pool of SQLite
// connections to one file, each set up the same way (busy timeout, the fast
// or plain journal settings, foreign keys).
//
// Why a pool rather than one serialized connection: a transaction belongs to
// a connection, so on a single shared connection one task's COMMIT or
// ROLLBACK would take another task's statements with it, and a second BEGIN
// would fail. With a connection per task each transaction stays its own,
// write-ahead logging lets readers run beside a writer, and the busy timeout
// orders writers.
//
// Thread-safe. A Lease is one task's connection; return it (by destroying
// the lease) before handing work to another task. close() can run while
// leases are out: idle connections close at once, leased ones when their
// lease ends, and no new lease is given out.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "sql/db.h"

namespace orvod::sql {

class Database;

// One connection lent by a Database; gives it back when destroyed.
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Database;
  Lease(std::shared_ptr<Database> owner, std::unique_ptr<Connection> conn)
      : owner_(std::move(owner)), conn_(std::move(conn)) {}

  std::shared_ptr<Database> owner_;
  std::unique_ptr<Connection> conn_;
};

struct DatabaseOptions {
  // Synchronous OFF, temporary storage in memory, a 64 MiB page cache and
  // 256 MiB of memory mapping on top of write-ahead logging.
  bool fast = true;
  // Connections kept open while unused.
  std::size_t maxIdle = 4;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens (creating when missing) the file at `path` with one connection,
  // kept idle for the first acquire().
  static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path,
                                                DatabaseOptions options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // An idle connection, or a new one. Fails once the database is closed.
  Result<Lease> acquire();

  // Moves the write-ahead log into the database file and empties it
  // ("PRAGMA wal_checkpoint(TRUNCATE);"); the outcome is ignored.
  void checkpoint();

  // Closes every idle connection and refuses further leases; connections
  // still leased close when returned. Gives the first failing close's error.
  Error close();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class Lease;
  struct PrivateTag {};

 public:
  Database(PrivateTag, std::filesystem::path path, DatabaseOptions options)
      : path_(std::move(path)), options_(options) {}

 private:
  Result<std::unique_ptr<Connection>> connect() const;
  void release(std::unique_ptr<Connection> conn);

  const std::filesystem::path path_;
  const DatabaseOptions options_;

  std::mutex mu_;  // guards idle_ and closed_
  std::vector<std::unique_ptr<Connection>> idle_;
  bool closed_ = false;
};

}  // namespace orvod::sql
