// The content store's write path for large files (inserted zero-filled, then
// written in place a slice at a time) and its tie to the operation's cancel.
#include "content/content_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "content/blake2b.h"
#include "content_test_util.h"
#include "core/operation.h"
#include "sql/db.h"
#include "sql/interrupt_on_cancel.h"

namespace orvod {
namespace {

using RawBytes = std::vector<std::uint8_t>;

RawBytes pattern(std::size_t n, std::uint8_t seed) {
  RawBytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 13));
  return out;
}

class ContentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = sql::Connection::open(dir_ / "c.db");
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = std::move(*conn);
    ASSERT_TRUE(conn_
                    ->exec("CREATE TABLE Content (Id INTEGER PRIMARY KEY, Hash BLOB NOT NULL "
                           "UNIQUE, Size INTEGER "
                           "NOT NULL, Compression INTEGER NOT NULL, Data BLOB NOT NULL)")
                    .ok());
  }

  RawBytes storedData(std::int64_t id) {
    auto stmt = conn_->prepare("SELECT Data FROM Content WHERE Id = ?");
    EXPECT_TRUE(stmt.ok());
    stmt->bindInt(1, id);
    auto row = stmt->step();
    EXPECT_TRUE(row.ok() && *row);
    auto view = stmt->columnBlobView(0);
    return RawBytes(view.begin(), view.end());
  }

  test::TempDir dir_;
  std::unique_ptr<sql::Connection> conn_;
};

// Sizes on both sides of the in-place threshold and of a slice: every file
// reads back byte for byte, and a digest already stored gives its row again.
TEST_F(ContentStoreTest, FilesOfEverySizeReadBackWhole) {
  auto store = ContentStore::prepare(*conn_);
  ASSERT_TRUE(store.ok()) << store.error().message();
  const std::vector<std::size_t> sizes = {0, 5, (1u << 20) - 1, 1u << 20, (8u << 20) + 5, 17u << 20};
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const RawBytes data = pattern(sizes[i], static_cast<std::uint8_t>(i));
    auto id = store->idFor(blake2b256(data), data);
    ASSERT_TRUE(id.ok()) << sizes[i] << ": " << id.error().message();
    ids.push_back(*id);
  }
  ASSERT_TRUE(store->commit().ok());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const RawBytes data = pattern(sizes[i], static_cast<std::uint8_t>(i));
    EXPECT_TRUE(storedData(ids[i]) == data);
    auto again = store->idFor(blake2b256(data), data);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, ids[i]);
  }
}

// A cancel between two slices of one large file: the store answers
// "aborted", and dropping its batch leaves no row behind, not even the
// zero-filled one.
TEST_F(ContentStoreTest, AbortBetweenSlicesLeavesNoRow) {
  int asked = 0;
  {
    auto store = ContentStore::prepare(*conn_, [&] { return ++asked > 1; });
    ASSERT_TRUE(store.ok());
    const RawBytes data = pattern(20u << 20, 7);
    auto id = store->idFor(blake2b256(data), data);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), errAborted());
    EXPECT_EQ(asked, 2);
  }
  auto rows = conn_->queryInt64("SELECT COUNT(*) FROM Content");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(**rows, 0);
}

// A statement that would run for minutes stops soon after the operation is
// cancelled from another thread; once the guard is gone, a cancel no longer
// reaches the connection.
TEST_F(ContentStoreTest, CancelInterruptsTheRunningStatement) {
  OperationControl ops(nullptr, [] { return nullptr; });
  OperationScope op(ops);
  const char* endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) "
      "SELECT COUNT(*) FROM c";
  {
    InterruptOnCancel guard(ops, *conn_);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ops.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto n = conn_->queryInt64(endless);
    canceller.join();
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), errAborted());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  auto one = conn_->queryInt64("SELECT 1");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(**one, 1);
}

}  // namespace
}  // namespace orvod
