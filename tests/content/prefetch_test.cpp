// The read-ahead queue between the ingestion worker and the inserting task.
#include "content/prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace orvod {
namespace {

PreparedFile fileOf(std::size_t size, std::uint8_t tag) {
  PreparedFile f;
  f.data.assign(size, tag);
  return f;
}

// Items come out in production order; the producer's failure follows the
// items made before it and is then given on every later call.
TEST(Prefetch, OrderThenFailure) {
  Prefetch queue(
      [n = 0]() mutable -> Result<std::optional<PreparedFile>> {
        if (n == 5) return Error(ErrorKind::Parse, "broken record");
        return std::optional<PreparedFile>(fileOf(10, static_cast<std::uint8_t>(n++)));
      },
      1024);
  for (int i = 0; i < 5; ++i) {
    auto item = queue.next();
    ASSERT_TRUE(item.ok() && *item);
    EXPECT_EQ((*item)->data.front(), i);
  }
  for (int i = 0; i < 2; ++i) {
    auto end = queue.next();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().message(), "broken record");
  }
}

// Whenever the worker starts an item, the bytes queued plus the item the
// consumer holds stay under the budget, or nothing is outstanding: a run of
// files larger than the budget is never held twice.
TEST(Prefetch, OutstandingBytesStayWithinTheBudget) {
  constexpr std::size_t kBudget = 64 * 1024;
  const std::vector<std::size_t> sizes = {1000, 200000, 300000, 5000, 5000, 250000, 100, 70000};
  std::atomic<std::size_t> produced{0}, released{0};
  std::atomic<bool> overBudget{false};
  {
    Prefetch queue(
        [&, i = std::size_t{0}]() mutable -> Result<std::optional<PreparedFile>> {
          const std::size_t outstanding = produced.load() - released.load();
          if (outstanding != 0 && outstanding >= kBudget) overBudget = true;
          if (i == sizes.size()) return std::optional<PreparedFile>();
          produced += sizes[i];
          return std::optional<PreparedFile>(fileOf(sizes[i++], 1));
        },
        kBudget);
    std::size_t held = 0;
    for (;;) {
      released += held;  // done with the last item, as the next call says
      auto item = queue.next();
      ASSERT_TRUE(item.ok());
      if (!*item) break;
      held = (*item)->data.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the worker runs ahead
    }
  }
  EXPECT_FALSE(overBudget);
}

// Dropping the queue mid-stream stops a worker that would produce for ever.
TEST(Prefetch, DroppingTheQueueStopsTheWorker) {
  std::atomic<int> made{0};
  {
    Prefetch queue(
        [&]() -> Result<std::optional<PreparedFile>> {
          ++made;
          return std::optional<PreparedFile>(fileOf(100, 0));
        },
        4096);
    ASSERT_TRUE(queue.next().ok());
  }
  const int after = made.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(made.load(), after);
  EXPECT_LE(after, 4096 / 100 + 3);
}

}  // namespace
}  // namespace orvod
