#include "sql/db_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "content/content_test_util.h"
#include "sql/db_slot.h"

namespace orvod::sql {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Database> openDb(const test::TempDir& dir, DatabaseOptions options = {}) {
  auto db = Database::open(dir / "p.db", options);
  EXPECT_TRUE(db.ok()) << db.error().message();
  auto lease = (*db)->acquire();
  EXPECT_TRUE((*lease)->exec("CREATE TABLE IF NOT EXISTS t (v INTEGER NOT NULL)").ok());
  return *db;
}

// Each connection, not only the first, carries the busy timeout, the journal
// settings and foreign keys.
TEST(DbPoolTest, EveryConnectionHasTheSettings) {
  test::TempDir dir;
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast);
    auto db = openDb(dir, {.fast = fast});
    auto a = db->acquire();
    auto b = db->acquire();  // a second, new connection
    ASSERT_TRUE(a.ok() && b.ok());
    for (Connection* conn : {&**a, &**b}) {
      EXPECT_EQ(conn->queryInt64("PRAGMA busy_timeout").value(), 5000);
      EXPECT_EQ(conn->queryText("PRAGMA journal_mode").value(), "wal");
      EXPECT_EQ(conn->queryInt64("PRAGMA foreign_keys").value(), 1);
      EXPECT_EQ(conn->queryInt64("PRAGMA synchronous").value(), fast ? 0 : 2);
    }
  }
}

// A new database gets 16 KiB pages; one written by another tool with 4 KiB
// pages keeps them and still opens with every setting.
TEST(DbPoolTest, NewDatabasesHaveLargerPagesAndOldOnesKeepTheirs) {
  test::TempDir dir;
  auto fresh = openDb(dir);
  EXPECT_EQ((*fresh->acquire())->queryInt64("PRAGMA page_size").value(), 16384);

  test::runSqliteCli(dir / "old.db", "PRAGMA page_size = 4096; CREATE TABLE t (v INTEGER);");
  auto old = Database::open(dir / "old.db", {});
  ASSERT_TRUE(old.ok());
  auto conn = (*old)->acquire();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->queryInt64("PRAGMA page_size").value(), 4096);
  EXPECT_EQ((*conn)->queryText("PRAGMA journal_mode").value(), "wal");
}

// A write transaction on one task's connection neither leaks into another
// task's reads nor makes another writer fail: the writer waits.
TEST(DbPoolTest, TasksHaveTheirOwnTransactions) {
  test::TempDir dir;
  auto db = openDb(dir);
  auto writer = db->acquire();
  ASSERT_TRUE(writer.ok());
  auto tx = (*writer)->begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*writer)->execute("INSERT INTO t (v) VALUES (?)", 1).ok());

  // Reads proceed beside the open write and see only committed rows.
  auto reader = db->acquire();
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ((*reader)->queryInt64("SELECT count(*) FROM t").value(), 0);

  std::atomic<bool> committed{false};
  std::atomic<bool> secondWriterDone{false};
  std::thread other([&] {
    auto lease = db->acquire();
    ASSERT_TRUE(lease.ok());
    // A second writer waits for the first instead of failing.
    EXPECT_TRUE((*lease)->execute("INSERT INTO t (v) VALUES (?)", 2).ok());
    EXPECT_TRUE(committed.load());
    secondWriterDone = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(secondWriterDone.load());
  committed = true;
  ASSERT_TRUE(tx->commit().ok());
  other.join();
  EXPECT_EQ((*writer)->queryInt64("SELECT sum(v) FROM t").value(), 3);
}

// Closing while a task still holds a connection: that task finishes its work,
// nobody gets a new connection, and the file is left consistent.
TEST(DbPoolTest, CloseWhileLeased) {
  test::TempDir dir;
  auto db = openDb(dir);
  auto held = db->acquire();
  ASSERT_TRUE(held.ok());
  db->checkpoint();
  EXPECT_TRUE(db->close().ok());
  EXPECT_EQ(db->acquire().error().message(), "database is closed");
  EXPECT_TRUE((*held)->execute("INSERT INTO t (v) VALUES (?)", 7).ok());
  { auto gone = std::move(held); }  // returned: closed, not pooled

  auto reopened = Database::open(dir / "p.db", {});
  ASSERT_TRUE(reopened.ok());
  auto lease = (*reopened)->acquire();
  EXPECT_EQ((*lease)->queryInt64("SELECT v FROM t").value(), 7);
}

TEST(DbPoolTest, ManyTasksAtOnce) {
  test::TempDir dir;
  auto db = openDb(dir);
  constexpr int kThreads = 6, kRows = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRows; ++r) {
        auto lease = db->acquire();
        ASSERT_TRUE(lease.ok());
        auto tx = (*lease)->begin();
        ASSERT_TRUE(tx.ok()) << tx.error().message();
        ASSERT_TRUE((*lease)->execute("INSERT INTO t (v) VALUES (?)", 1).ok());
        ASSERT_TRUE((*lease)->queryInt64("SELECT count(*) FROM t").value());
        ASSERT_TRUE(tx->commit().ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto lease = db->acquire();
  EXPECT_EQ((*lease)->queryInt64("SELECT count(*) FROM t").value(), kThreads * kRows);
}

// While the files are being removed, an opening waits for the hold to go
// instead of creating a database whose file is unlinked a moment later.
TEST(DbSlotTest, OpeningWaitsWhileHeldClosed) {
  test::TempDir dir;
  DbSlot slot;
  std::atomic<int> opened{0};
  auto opener = [&](bool first) -> Result<std::shared_ptr<Database>> {
    EXPECT_EQ(first, opened == 0);  // only the slot's first opening is its first
    ++opened;
    return openDb(dir);
  };
  ASSERT_TRUE(slot.ensure(opener).ok());
  std::future<Error> reopening;
  {
    DbSlot::ClosedHold hold(slot);
    EXPECT_TRUE(slot.close().ok());
    reopening = std::async(std::launch::async, [&] { return slot.ensure(opener); });
    EXPECT_EQ(reopening.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(slot.get(), nullptr);
    for (const char* name : {"p.db", "p.db-wal", "p.db-shm"}) std::filesystem::remove(dir / name);
  }
  ASSERT_EQ(reopening.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reopening.get().ok());
  EXPECT_EQ(opened, 2);
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "p.db"));  // the open handle has a name
}

}  // namespace
}  // namespace orvod::sql
