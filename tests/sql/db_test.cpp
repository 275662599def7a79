/*
 * Tests the SQLite wrapper on real database files: binding and reading values, reusing statements,
 * reporting errors as values, transactions and opening. Most tests share a fixture that opens a
 * new database and creates the tables t and u. Statements and transaction guards come from its
 * connection and end before it does.
 */
#include "sql/db.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/content_test_util.h"

namespace orvod::sql {
namespace {

using Bytes = std::vector<std::uint8_t>;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_ / "t.db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use conn_
    // without checking it.
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = std::move(*conn);
    // The table t is not STRICT, so SQLite gives a column declared ANY numeric affinity: text that
    // looks like a number, such as "12", would be stored as an integer. Texts bound to v in a type
    // check must not look numeric.
    ASSERT_TRUE(conn_
                    ->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v ANY NULL);"
                           "CREATE TABLE u (x TEXT NOT NULL UNIQUE);")
                    .ok());
  }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its file. Keep this order.
  test::TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

// Every bind kind reads back with the same type and bytes; empty text and
// empty blobs must not turn into NULL (Content.Data of an empty file is a
// NOT NULL blob).
TEST_F(DbTest, BindsRoundTripByType) {
  const std::array<std::uint8_t, 3> arr{0x00, 0xff, 0x10};
  // The value does not fit in 32 bits, so a narrowing bind or read would change it.
  ASSERT_TRUE(conn_->execute("INSERT INTO t (k, v) VALUES (1, ?)", std::int64_t{-9000000000}).ok());
  // The length is passed because building the string from the literal alone would stop at the NUL
  // byte.
  ASSERT_TRUE(conn_->execute("INSERT INTO t (k, v) VALUES (2, ?)", std::string("a\0b", 3)).ok());
  // A default string_view has a null data pointer, which SQLite itself would bind as NULL. The
  // wrapper has to turn it into empty text.
  ASSERT_TRUE(conn_->execute("INSERT INTO t (k, v) VALUES (3, ?)", std::string_view()).ok());
  ASSERT_TRUE(conn_->execute("INSERT INTO t (k, v) VALUES (4, ?)", arr).ok());
  ASSERT_TRUE(conn_->execute("INSERT INTO t (k, v) VALUES (5, ?)", Bytes{}).ok());
  ASSERT_TRUE(conn_->execute("INSERT INTO t (k, v) VALUES (6, ?)", nullptr).ok());
  ASSERT_TRUE(
      conn_->execute("INSERT INTO t (k, v) VALUES (7, ?)", std::optional<std::string>()).ok());
  ASSERT_TRUE(conn_->execute("INSERT INTO t (k, v) VALUES (8, ?)", std::optional<int>(5)).ok());
  ASSERT_TRUE(conn_->execute("INSERT INTO t (k, v) VALUES (9, ?)", true).ok());

  auto stmt = conn_->prepare("SELECT k, v, typeof(v) FROM t ORDER BY k");
  ASSERT_TRUE(stmt.ok());
  struct Want {
    ColumnType type;
    std::string sqlType;
  };
  // One entry per row, for k from 1 to 9. The loop matches them by position, which is why the
  // query needs its ORDER BY.
  const Want want[] = {{ColumnType::Integer, "integer"}, {ColumnType::Text, "text"},
                       {ColumnType::Text, "text"},       {ColumnType::Blob, "blob"},
                       {ColumnType::Blob, "blob"},       {ColumnType::Null, "null"},
                       {ColumnType::Null, "null"},       {ColumnType::Integer, "integer"},
                       {ColumnType::Integer, "integer"}};
  for (const auto& w : want) {
    auto row = stmt->step();
    ASSERT_TRUE(row.ok() && *row);
    SCOPED_TRACE(stmt->columnInt64(0));
    // The type is checked twice: as the wrapper reports it, and as SQLite's typeof names it.
    EXPECT_EQ(stmt->columnType(1), w.type);
    EXPECT_EQ(stmt->columnText(2), w.sqlType);
  }
  // Running out of rows is a successful step that yields false, not an error.
  auto end = stmt->step();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);

  // Returns the statement itself, not a value, so that it is still alive while the caller reads
  // its column. A text view is usable only within that expression.
  auto one = [&](int k) {
    auto s = conn_->prepare("SELECT v FROM t WHERE k = ?");
    s->bindInt(1, k);
    EXPECT_TRUE(s->step().value());
    return s;
  };
  EXPECT_EQ(one(1)->columnInt64(0), -9000000000);
  EXPECT_EQ(one(2)->columnText(0), std::string("a\0b", 3));
  EXPECT_EQ(one(3)->columnTextView(0), "");
  EXPECT_EQ(one(4)->columnBlob(0), Bytes(arr.begin(), arr.end()));
  EXPECT_TRUE(one(5)->columnBlob(0).empty());
  EXPECT_EQ(one(8)->columnInt64(0), 5);
}

TEST_F(DbTest, StatementIsReusedByRebinding) {
  auto ins = conn_->prepare("INSERT INTO u (x) VALUES (?)");
  ASSERT_TRUE(ins.ok());
  for (const char* x : {"a", "b", "c"}) {
    // Binding again after a run needs no explicit reset by the caller.
    ins->bindText(1, x);
    ASSERT_TRUE(ins->run().ok());
  }
  // A failing row does not poison the next one.
  ins->bindText(1, "a");
  const Error dup = ins->run();
  EXPECT_FALSE(dup.ok());
  EXPECT_NE(dup.message().find("UNIQUE constraint failed: u.x"), std::string::npos)
      << dup.message();
  ins->bindText(1, "d");
  EXPECT_TRUE(ins->run().ok());

  auto sel = conn_->prepare("SELECT count(*) FROM u WHERE x >= ?");
  ASSERT_TRUE(sel.ok());
  sel->bindText(1, "b");
  ASSERT_TRUE(sel->step().value());
  // The table now holds a, b, c and d: three of them are at or after "b", and one is at or after
  // "d".
  EXPECT_EQ(sel->columnInt64(0), 3);
  sel->bindText(1, "d");  // rebinding after a step rewinds
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->columnInt64(0), 1);
}

TEST_F(DbTest, ErrorsAreValues) {
  // Syntax error, unknown table, several statements, nothing at all.
  for (const char* sql : {"SELEC 1", "SELECT * FROM nope", "SELECT 1; SELECT 2", "  "}) {
    SCOPED_TRACE(sql);
    auto stmt = conn_->prepare(sql);
    EXPECT_FALSE(stmt.ok());
  }
  auto err = conn_->exec("INSERT INTO nope VALUES (1)");
  EXPECT_EQ(err.message(), "no such table: nope");

  // A bind to a parameter that does not exist is reported by the run.
  auto stmt = conn_->prepare("INSERT INTO u (x) VALUES (?)");
  ASSERT_TRUE(stmt.ok());
  // Binds can be chained because they return no error themselves. The failed second bind is kept
  // until run, which must then insert nothing, although the first bind was valid.
  stmt->bindText(1, "x").bindText(2, "extra");
  const Error bindErr = stmt->run();
  EXPECT_FALSE(bindErr.ok());
  EXPECT_EQ(conn_->queryInt64("SELECT count(*) FROM u").value(), 0);

  // A query without a matching row succeeds with an empty optional, so callers can tell "no row"
  // from a failure.
  EXPECT_EQ(conn_->queryInt64("SELECT k FROM t WHERE k = 42").value(), std::nullopt);
  EXPECT_EQ(conn_->queryText("SELECT 'x' || ?", "y").value(), "xy");
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  {
    // The guard goes out of scope at the end of this block without a commit, and that must undo
    // the insert.
    auto tx = conn_->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn_->execute("INSERT INTO u (x) VALUES (?)", "dropped").ok());
  }
  {
    auto tx = conn_->begin(TxMode::Deferred);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn_->execute("INSERT INTO u (x) VALUES (?)", "kept").ok());
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_FALSE(tx->commit().ok());  // only once
  }
  {
    auto tx = conn_->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn_->execute("INSERT INTO u (x) VALUES (?)", "undone").ok());
    ASSERT_TRUE(tx->rollback().ok());
  }
  // No transaction is left open behind the guards.
  auto tx = conn_->begin();
  // SQLite refuses to begin inside an open transaction, so success here proves that the three
  // above have ended.
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  EXPECT_EQ(conn_->queryText("SELECT group_concat(x) FROM u").value(), "kept");
}

TEST(DbOpenTest, OpenFailsForADirectoryAndACorruptFile) {
  test::TempDir dir;
  // A directory already fails while opening, unlike the damaged file below, which fails at its
  // first query.
  auto conn = Connection::open(dir.path());
  EXPECT_FALSE(conn.ok());

  auto garbage = dir / "garbage.db";
  {
    FILE* f = std::fopen(garbage.c_str(), "w");
    std::fputs("this is not a database, not at all....", f);
    std::fclose(f);
  }
  auto opened = Connection::open(garbage);  // SQLite reads the header lazily
  ASSERT_TRUE(opened.ok());
  const Error err = (*opened)->exec("SELECT * FROM sqlite_master");
  EXPECT_EQ(err.message(), "file is not a database");
  // The failed query must not keep the connection from closing normally.
  EXPECT_TRUE((*opened)->close().ok());
}

}  // namespace
}  // namespace orvod::sql
