// A thin RAII layer over SQLite: a connection, prepared statements with typed
// binds and column access, and a transaction guard. Failures come back as
// `Error` values carrying SQLite's own message; nothing here throws.
//
// Thread safety: a Connection and everything made from it belong to one task
// at a time (Database in db_pool.h lends them out). Statements and
// transactions must not outlive their connection.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_blob;
struct sqlite3_stmt;

namespace orvod::sql {

class Blob;
class Statement;
class Transaction;

enum class ColumnType { Integer, Float, Text, Blob, Null };

enum class TxMode {
  Deferred,   // "BEGIN": takes the write lock at the first write
  Immediate,  // "BEGIN IMMEDIATE": takes the write lock now, waiting out the busy timeout
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Contiguous bytes: std::vector<uint8_t>, std::array<uint8_t, N>, std::span<const uint8_t>.
template <typename T>
concept ByteRange = requires(const T& t) {
  { t.data() } -> std::convertible_to<const std::uint8_t*>;
  { t.size() } -> std::convertible_to<std::size_t>;
};
}  // namespace detail

class Connection {
 public:
  // Opens the database file at `path`, creating it when missing.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path);
  ~Connection();  // closes; never fails
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements separated by ";", discarding any rows.
  Error exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Prepares `sql`, binds `args` to ?1, ?2, ... (see Statement::bind) and
  // runs it to the end.
  template <typename... Args>
  Error execute(std::string_view sql, const Args&... args);

  // The first column of the first row, or nullopt when there is no row
  // (or the value is NULL).
  template <typename... Args>
  Result<std::optional<std::int64_t>> queryInt64(std::string_view sql, const Args&... args);
  template <typename... Args>
  Result<std::optional<std::string>> queryText(std::string_view sql, const Args&... args);

  // Starts a transaction that rolls back unless committed.
  Result<Transaction> begin(TxMode mode = TxMode::Immediate);

  // Opens the BLOB in `column` of the row `rowid` of `table` for reading in
  // slices and, when `writable`, for writing in place (its length is fixed:
  // write a zero-filled value of the final size first, see
  // Statement::bindZeroBlob). Writing to the row by other means closes it.
  Result<Blob> openBlob(const char* table, const char* column, std::int64_t rowid, bool writable);

  // The longest string or BLOB value this connection stores, in bytes.
  std::int64_t lengthLimit() const;
  // Gives back the memory of the page cache that no open statement or
  // transaction needs; the cache refills on demand.
  void releaseMemory();

  std::int64_t lastInsertRowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Makes the statement running on this connection fail soon with
  // errAborted (an open transaction then rolls back); a no-op when none
  // runs. The one call that may come from another thread, while the
  // connection stays open.
  void interrupt();

  // Closes now and reports the outcome; the destructor then does nothing.
  Error close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class [[nodiscard]] Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();  // finalizes

  // Binds parameter `index` (1-based). Binding after a step resets the
  // statement first, so one statement serves many rows. A bind failure is
  // kept and reported by the next step() or run().
  Statement& bindInt(int index, std::int64_t value);
  Statement& bindText(int index, std::string_view value);  // empty text stays text, not NULL
  // Like bindText without copying: `value` must stay valid and unchanged
  // until the statement has been run and is bound again.
  Statement& bindTextRef(int index, std::string_view value);
  Statement& bindBlob(int index, std::span<const std::uint8_t> value);  // empty blob stays a blob
  // Like bindBlob without copying: `value` must stay valid and unchanged
  // until the statement has been run and is bound again.
  Statement& bindBlobRef(int index, std::span<const std::uint8_t> value);
  // A BLOB of `size` zero bytes, to be filled in place through a Blob.
  Statement& bindZeroBlob(int index, std::uint64_t size);
  Statement& bindNull(int index);
  // Picks the bind by type: integers and bool as INTEGER, strings as TEXT,
  // byte ranges as BLOB, nullptr and an empty optional as NULL.
  template <typename T>
  Statement& bind(int index, const T& value);
  template <typename... Args>
  Statement& bindAll(const Args&... args);

  // Advances to the next row: true when a row is ready, false at the end.
  Result<bool> step();
  // Steps to the end, ignoring rows, and resets for the next run (bindings stay).
  Error run();
  // Rewinds for another run; bindings stay.
  void reset();

  // Column access for the current row (0-based). The views stay valid until
  // the next step, reset or bind.
  int columnCount() const;
  ColumnType columnType(int col) const;
  bool isNull(int col) const { return columnType(col) == ColumnType::Null; }
  std::int64_t columnInt64(int col) const;
  std::string columnText(int col) const { return std::string(columnTextView(col)); }
  std::string_view columnTextView(int col) const;
  std::vector<std::uint8_t> columnBlob(int col) const;
  std::span<const std::uint8_t> columnBlobView(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  void prepareBind();
  void noteBind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool stepped_ = false;
  Error bindErr_;
};

// One BLOB value open for access in slices; closed when it goes.
class [[nodiscard]] Blob {
 public:
  Blob(Blob&& other) noexcept : blob_(std::exchange(other.blob_, nullptr)), db_(other.db_) {}
  Blob& operator=(Blob&&) = delete;
  Blob(const Blob&) = delete;
  ~Blob();

  std::uint64_t size() const;
  // Fills `out` from byte `offset`; the range must lie inside the value.
  Error read(std::span<std::uint8_t> out, std::uint64_t offset) const;
  // Writes `data` at byte `offset`; the range must lie inside the value.
  Error write(std::span<const std::uint8_t> data, std::uint64_t offset);

 private:
  friend class Connection;
  Blob(sqlite3_blob* blob, sqlite3* db) : blob_(blob), db_(db) {}
  sqlite3_blob* blob_;
  sqlite3* db_;
};

// Rolls back on destruction unless commit() succeeded.
class [[nodiscard]] Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // Commits; on failure the transaction is rolled back and the error returned.
  Error commit();
  Error rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Turns foreign-key enforcement off on a connection for the guard's life,
// for statements whose references the caller checks itself before it
// commits. The setting cannot change inside a transaction: make the guard
// before the transaction, so that the transaction ends first.
class [[nodiscard]] ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Connection& conn);
  ~ForeignKeysOff();
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Connection& conn_;
};

template <typename T>
Statement& Statement::bind(int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return bindNull(index);
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? bind(index, *value) : bindNull(index);
  } else if constexpr (std::is_integral_v<T>) {
    return bindInt(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bindText(index, std::string_view(value));
  } else {
    static_assert(detail::ByteRange<T>, "bind takes integers, text, byte ranges or NULL");
    return bindBlob(index, std::span<const std::uint8_t>(value.data(), value.size()));
  }
}

template <typename... Args>
Statement& Statement::bindAll(const Args&... args) {
  int index = 0;
  (bind(++index, args), ...);
  return *this;
}

template <typename... Args>
Error Connection::execute(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt.ok()) return stmt.error();
  stmt->bindAll(args...);
  return stmt->run();
}

template <typename... Args>
Result<std::optional<std::int64_t>> Connection::queryInt64(std::string_view sql,
                                                           const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt.ok()) return stmt.error();
  stmt->bindAll(args...);
  auto row = stmt->step();
  if (!row.ok()) return row.error();
  if (!*row || stmt->isNull(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->columnInt64(0));
}

template <typename... Args>
Result<std::optional<std::string>> Connection::queryText(std::string_view sql,
                                                         const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt.ok()) return stmt.error();
  stmt->bindAll(args...);
  auto row = stmt->step();
  if (!row.ok()) return row.error();
  if (!*row || stmt->isNull(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt->columnText(0));
}

}  // namespace orvod::sql
