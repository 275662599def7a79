/*
 * Wraps SQLite's C handles so that their lifetime follows C++ scope and their result codes become
 * Error values. Control runs from an opened connection to prepare() or begin(), then through binds
 * and steps to column reads, with dbError() turning failing codes into errors on the way.
 * Statement and Blob carry the raw handle of their connection just to fetch its message, while
 * Transaction keeps a pointer to the Connection itself and sends its SQL through exec(). Binds
 * report nothing themselves: a failure is stored in the statement and surfaces at the next step().
 * A null handle or pointer marks an object that was moved from, closed or finished, and
 * destructors skip it.
 */
#include "sql/db.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "core/strings.h"
#include "sql/sqlite_memory.h"

namespace orvod::sql {
namespace {

// SQLite's extended codes keep the primary code in the low byte, so the mask lets one case cover a
// whole family: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, SQLITE_IOERR.
ErrorKind kindFor(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return ErrorKind::DiskFull;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return ErrorKind::Io;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::Timeout;
    default:
      return ErrorKind::Other;
  }
}

// SQLite's message for the last failure on `db`, or the generic text of `rc`.
// An interrupted statement was stopped by a cancel (Connection::interrupt is
// called for nothing else), so it gives the abort error itself.
Error dbError(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT) return errAborted();
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(kindFor(rc), msg != nullptr ? msg : sqlite3_errstr(rc));
}

}  // namespace

// ---- Connection ------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  setUpSqliteMemory();
  sqlite3* db = nullptr;
  // Multi-thread mode: a connection serves one task at a time (the one
  // holding its lease, sql/db_pool.h), so SQLite's own lock around every
  // call would only cost time, some 3% of an update's. interrupt() may
  // still come from another thread: sqlite3_interrupt() takes no lock.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is read before the close. When SQLite could not
    // even allocate a handle, `db` is null and dbError() falls back to the text of `rc`.
    Error err = dbError(db, rc);
    sqlite3_close(db);  // a handle is returned even on failure
    return err;
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // v2 defers the close until stray statements are finalized instead of
  // leaking the handle.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// sqlite3_close() refuses with SQLITE_BUSY while a statement or blob is still open, and the handle
// then stays valid. Its message can therefore still be read before sqlite3_close_v2() takes over
// the deferred close. The caller gets ErrorKind::Timeout in that case, yet db_ is already null, so
// a second close() returns success.
Error Connection::close() {
  if (db_ == nullptr) return {};
  sqlite3* db = std::exchange(db_, nullptr);
  const int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return {};
  Error err = dbError(db, rc);
  sqlite3_close_v2(db);
  return err;
}

Error Connection::exec(std::string_view sql) {
  // sqlite3_exec() needs a terminating NUL, which a string_view does not promise. It stops at the
  // first failing statement; the effects of earlier ones stay unless a surrounding transaction is
  // rolled back.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return dbError(db_, rc);
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return dbError(db_, rc);
  // Owns the handle from here on, so the error returns below finalize it.
  Statement result(stmt, db_);
  // Empty or comment-only text compiles with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return Error::make("no SQL statement to prepare");
  // Everything after the first statement would be silently dropped.
  if (tail != nullptr) {
    // `tail` points just past the first statement. For "SELECT 1; SELECT 2" the offset is 9 and
    // the rest " SELECT 2" is refused, while a trailing blank passes. A comment after the
    // semicolon counts as more text and is refused too.
    const auto rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    if (!trimSpace(rest).empty()) return Error::make("more than one SQL statement to prepare");
  }
  return result;
}

// The guard is made only after BEGIN succeeded, so it can't roll back a transaction it did not
// start. SQLite rejects a BEGIN inside an open transaction, which makes a nested begin() return an
// error and leaves the outer one untouched.
Result<Transaction> Connection::begin(TxMode mode) {
  if (auto err = exec(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !err.ok())
    return err;
  return Transaction(this);
}

std::int64_t Connection::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::interrupt() { sqlite3_interrupt(db_); }

Result<Blob> Connection::openBlob(const char* table, const char* column, std::int64_t rowid,
                                  bool writable) {
  sqlite3_blob* blob = nullptr;
  // "main" limits the lookup to the primary database file; temporary and attached tables are not
  // reached.
  const int rc = sqlite3_blob_open(db_, "main", table, column, rowid, writable ? 1 : 0, &blob);
  if (rc != SQLITE_OK) {
    Error err = dbError(db_, rc);
    sqlite3_blob_close(blob);  // may be set even on failure; closing null is harmless
    return err;
  }
  return Blob(blob, db_);
}

// A limit of -1 asks for the current value without changing it.
std::int64_t Connection::lengthLimit() const { return sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1); }

void Connection::releaseMemory() { sqlite3_db_release_memory(db_); }

// ---- Blob ------------------------------------------------------------------

Blob::~Blob() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

std::uint64_t Blob::size() const { return static_cast<std::uint64_t>(sqlite3_blob_bytes(blob_)); }

Error Blob::read(std::span<std::uint8_t> out, std::uint64_t offset) const {
  // SQLite takes int here, so both values are checked before they are narrowed: an offset of
  // 4294967296 would otherwise typically become 0 and read from the start. Whether the range fits
  // inside the value is left to SQLite, which returns an error if it does not.
  if (out.size() > static_cast<std::size_t>(INT_MAX) ||
      offset > static_cast<std::uint64_t>(INT_MAX)) {
    return Error(ErrorKind::Other, "blob read out of range");
  }
  const int rc =
      sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
  return rc == SQLITE_OK ? Error() : dbError(db_, rc);
}

Error Blob::write(std::span<const std::uint8_t> data, std::uint64_t offset) {
  if (data.size() > static_cast<std::size_t>(INT_MAX) ||
      offset > static_cast<std::uint64_t>(INT_MAX)) {
    return Error(ErrorKind::Other, "blob write out of range");
  }
  const int rc = sqlite3_blob_write(blob_, data.data(), static_cast<int>(data.size()),
                                    static_cast<int>(offset));
  return rc == SQLITE_OK ? Error() : dbError(db_, rc);
}

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      stepped_(other.stepped_),
      bindErr_(std::move(other.bindErr_)) {}

// Finalizes the statement held so far before taking the other one. Without the self check, an
// assignment to itself would finalize the very handle it goes on to keep.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    stepped_ = other.stepped_;
    bindErr_ = std::move(other.bindErr_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// SQLite refuses binds on a statement that has been stepped and not reset. Only the first bind
// after a step resets; the following ones find stepped_ false, so an error noted earlier in the
// same round is not wiped.
void Statement::prepareBind() {
  if (stepped_) reset();
}

// Keeps the first failure of a round, and takes its message at once because a later call on the
// connection would replace it.
void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK && bindErr_.ok()) bindErr_ = dbError(db_, rc);
}

Statement& Statement::bindInt(int index, std::int64_t value) {
  prepareBind();
  noteBind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bindText(int index, std::string_view value) {
  prepareBind();
  // A null pointer would bind NULL; "" keeps an empty text.
  const char* data = value.empty() ? "" : value.data();
  noteBind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bindTextRef(int index, std::string_view value) {
  // The empty case goes to bindText(), which guards against a null pointer turning into NULL.
  if (value.empty()) return bindText(index, value);
  prepareBind();
  noteBind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bindBlob(int index, std::span<const std::uint8_t> value) {
  prepareBind();
  if (value.empty()) {
    // sqlite3_bind_blob with no bytes binds NULL, which NOT NULL columns reject.
    noteBind(sqlite3_bind_zeroblob(stmt_, index, 0));
  } else {
    noteBind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Statement& Statement::bindBlobRef(int index, std::span<const std::uint8_t> value) {
  if (value.empty()) return bindBlob(index, value);
  prepareBind();
  noteBind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_STATIC));
  return *this;
}

Statement& Statement::bindZeroBlob(int index, std::uint64_t size) {
  prepareBind();
  noteBind(sqlite3_bind_zeroblob64(stmt_, index, size));
  return *this;
}

Statement& Statement::bindNull(int index) {
  prepareBind();
  noteBind(sqlite3_bind_null(stmt_, index));
  return *this;
}

// A pending bind error is returned before SQLite is called, so the statement doesn't run with a
// parameter missing. It stays pending until reset(). stepped_ is set ahead of the call so that a
// failed step, too, makes the next bind reset first.
Result<bool> Statement::step() {
  if (!bindErr_.ok()) return bindErr_;
  stepped_ = true;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return dbError(db_, rc);
}

Error Statement::run() {
  Error err;
  for (;;) {
    auto row = step();
    if (!row.ok()) {
      err = row.error();
      break;
    }
    if (!*row) break;
  }
  // Runs on failure as well, so the statement stops holding its locks and can be used again. The
  // error was copied out beforehand.
  reset();
  return err;
}

// SQLite keeps bindings across a reset: a parameter not bound again runs with its previous value,
// and memory given to bindTextRef() or bindBlobRef() is still referred to.
void Statement::reset() {
  sqlite3_reset(stmt_);  // repeats the last step's error, already reported
  stepped_ = false;
  bindErr_ = {};
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

// Ask for the type before reading the value, as isNull() callers here do: SQLite leaves it
// undefined once a read has converted the column.
ColumnType Statement::columnType(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::columnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

// NULL and empty text both give an empty view; isNull() tells them apart. A number is converted to
// text first, so the integer 42 gives "42" with n = 2.
std::string_view Statement::columnTextView(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);  // after the text call, as SQLite asks
  if (text == nullptr || n <= 0) return {};
  return {text, static_cast<std::size_t>(n)};
}

std::span<const std::uint8_t> Statement::columnBlobView(int col) const {
  // SQLite returns a null pointer for a zero-length BLOB, so it looks the same as NULL here.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || n <= 0) return {};
  return {data, static_cast<std::size_t>(n)};
}

std::vector<std::uint8_t> Statement::columnBlob(int col) const {
  const auto view = columnBlobView(col);
  return {view.begin(), view.end()};
}

// ---- Transaction -----------------------------------------------------------

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)conn_->exec("ROLLBACK");
}

Error Transaction::commit() {
  if (conn_ == nullptr) return Error::make("transaction already finished");
  // Gives up the connection before COMMIT runs, so whatever the outcome the destructor sends no
  // further ROLLBACK and a second commit() is refused.
  Connection* conn = std::exchange(conn_, nullptr);
  Error err = conn->exec("COMMIT");
  // A failed COMMIT (busy, disk full) can leave the transaction open.
  if (!err.ok()) (void)conn->exec("ROLLBACK");
  return err;
}

// The guard counts as finished even when ROLLBACK fails; the error is returned and there is no
// second attempt.
Error Transaction::rollback() {
  if (conn_ == nullptr) return Error::make("transaction already finished");
  return std::exchange(conn_, nullptr)->exec("ROLLBACK");
}

// ---- ForeignKeysOff --------------------------------------------------------

ForeignKeysOff::ForeignKeysOff(Connection& conn) : conn_(conn) {
  (void)conn_.exec("PRAGMA foreign_keys = OFF;");
}

// Sets ON outright instead of restoring an earlier value, which matches what Database::connect()
// asks for on its connections.
ForeignKeysOff::~ForeignKeysOff() { (void)conn_.exec("PRAGMA foreign_keys = ON;"); }

}  // namespace orvod::sql
