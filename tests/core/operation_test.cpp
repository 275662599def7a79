/*
 * Drives OperationControl through its slot states, takeovers and pauses, watching it through
 * slot(), isAborted() and the checkpoint waitIfPausedOrCancelled(). The slot holds the context of
 * the current operation, and beginOperation() hands out the id that endOperation() needs to
 * release it. Pause tests put the checkpoint on another thread and steer it from the test thread.
 * The fixture records progress events under a mutex, so the tests can also check what was
 * reported.
 */
#include "core/operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace orvod {
namespace {

using namespace std::chrono_literals;

class OperationControlTest : public ::testing::Test {
 protected:
  std::vector<std::string> stages() {
    std::lock_guard<std::mutex> lock(mu_);
    return stages_;
  }

  // The mutex and the vector are declared before ops_ because its callback uses them: members are
  // destroyed in reverse order, so ops_ goes first.
  std::mutex mu_;
  std::vector<std::string> stages_;
  // Each event is stored as "stage/message". The client factory is null because no test in this
  // fixture sends a request.
  OperationControl ops_{[this](const ProgressPayload& p) {
                          std::lock_guard<std::mutex> lock(mu_);
                          stages_.push_back(p.stage + "/" + p.message);
                        },
                        nullptr};
};

// Idle -> Pending -> Running -> Cancelled -> Idle, as the slot and the
// checkpoint see it.
TEST_F(OperationControlTest, SlotStates) {
  EXPECT_FALSE(ops_.isAborted());  // Idle
  EXPECT_EQ(ops_.slot().ctx, nullptr);

  ops_.cancel();  // Pending: no context, but a failing request reports aborted
  EXPECT_TRUE(ops_.isAborted());
  EXPECT_EQ(ops_.waitIfPausedOrCancelled(), errAborted());
  EXPECT_EQ(ops_.slot().ctx, nullptr);

  auto id = ops_.beginOperation();  // Running: the pending cancel is forgotten
  EXPECT_FALSE(ops_.isAborted());
  // This copy keeps the context alive after the slot lets go of it, so its state can still be
  // checked.
  ContextPtr ctx = ops_.slot().ctx;
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(ctx->done());

  ops_.cancel();  // Cancelled
  EXPECT_TRUE(ops_.isAborted());
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ops_.slot().ctx, ctx);

  ops_.endOperation(id);  // Idle
  EXPECT_FALSE(ops_.isAborted());
  EXPECT_EQ(ops_.slot().ctx, nullptr);

  // Both cancels are reported, including the one made with no operation running; beginning and
  // ending add no events.
  EXPECT_EQ(stages(), (std::vector<std::string>{"cancelled/Отменено", "cancelled/Отменено"}));
}

// An operation that ends normally still cancels its context, so work that kept a reference to it
// sees it as done.
TEST_F(OperationControlTest, EndingCancelsTheContext) {
  auto id = ops_.beginOperation();
  ContextPtr ctx = ops_.slot().ctx;
  ops_.endOperation(id);
  EXPECT_TRUE(ctx->done());
}

TEST_F(OperationControlTest, TakeoverCancelsTheFirstAndItsEndLeavesTheSecond) {
  auto first = ops_.beginOperation();
  ContextPtr firstCtx = ops_.slot().ctx;
  auto second = ops_.beginOperation();
  ContextPtr secondCtx = ops_.slot().ctx;
  EXPECT_TRUE(firstCtx->done());
  EXPECT_NE(firstCtx, secondCtx);

  // The overtaken operation still runs its own cleanup later. Its old id must have no effect, or
  // it would cancel the context of the operation that replaced it.
  ops_.endOperation(first);  // the first no longer owns the slot
  EXPECT_FALSE(secondCtx->done());
  EXPECT_FALSE(ops_.isAborted());
  EXPECT_EQ(ops_.slot().ctx, secondCtx);

  ops_.endOperation(second);
  EXPECT_TRUE(secondCtx->done());
  EXPECT_EQ(ops_.slot().ctx, nullptr);
}

TEST_F(OperationControlTest, PauseHoldsAWaiterUntilResume) {
  // The scope has to open before pause(), since a pause made while idle does not hold the next
  // operation.
  OperationScope scope(ops_);
  ops_.pause();
  std::atomic<bool> returned{false};
  auto waiter = std::async(std::launch::async, [&] {
    Error e = ops_.waitIfPausedOrCancelled();
    returned = true;
    return e;
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(returned);
  ops_.resume();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get().ok());
}

TEST_F(OperationControlTest, CancelWakesAPausedWaiterWithAborted) {
  OperationScope scope(ops_);
  ops_.pause();
  auto waiter = std::async(std::launch::async, [&] { return ops_.waitIfPausedOrCancelled(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // No resume() follows, so the cancel alone has to end the wait.
  ops_.cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), errAborted());
}

// Many waiters, resumes racing pauses: no waiter may sleep through the last
// resume (a missed wake-up would hang this test).
TEST_F(OperationControlTest, NoMissedWakeUp) {
  OperationScope scope(ops_);
  for (int round = 0; round < 200; ++round) {
    ops_.pause();
    std::vector<std::future<Error>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(
          std::async(std::launch::async, [&] { return ops_.waitIfPausedOrCancelled(); }));
    }
    // A waiter may reach the checkpoint before or after this call. Both orders must return without
    // an error, and 200 rounds of four waiters give the race many chances to show.
    ops_.resume();
    for (auto& w : waiters) {
      // A future from std::async joins its thread when destroyed, so a waiter that never wakes
      // blocks the test even after this assertion has failed.
      ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "round " << round;
      EXPECT_TRUE(w.get().ok());
    }
  }
}

TEST_F(OperationControlTest, PauseWhileIdleDoesNotPauseTheNextOperation) {
  ops_.pause();
  OperationScope scope(ops_);
  auto waiter = std::async(std::launch::async, [&] { return ops_.waitIfPausedOrCancelled(); });
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get().ok());
}

}  // namespace
}  // namespace orvod
