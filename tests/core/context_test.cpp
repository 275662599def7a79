/*
 * Checks how cancellation and deadlines pass from a parent context to its children, when wakers
 * run, and that a child's expiry or destruction leaves its parent usable.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orvod {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelRunsWakersOnceAndReachesChildren) {
  auto root = Context::make();
  auto child = Context::makeChild(root);
  std::atomic<int> woken{0};
  child->addWaker([&] { ++woken; });
  // The weights make the sum tell which wakers ran: this removed one would add 100, and a second
  // run of the first would give 2 instead of 1.
  auto removed = child->addWaker([&] { woken += 100; });
  child->removeWaker(removed);

  root->cancel();
  root->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_EQ(child->err().kind(), ErrorKind::Canceled);
  EXPECT_EQ(woken.load(), 1);

  // Registering on a cancelled context runs the waker at once.
  child->addWaker([&] { woken += 10; });
  EXPECT_EQ(woken.load(), 11);
}

TEST(Context, DeadlinesComeFromTheChildOrASoonerParent) {
  auto now = Context::Clock::now();
  auto parent = Context::makeChild(nullptr, now + 1h);
  auto later = Context::makeChild(parent, now + 2h);
  EXPECT_EQ(later->deadline(), now + 1h);
  // A deadline already in the past makes the child done from the start, with DeadlineExceeded
  // rather than Canceled as its kind.
  auto expired = Context::makeChild(parent, now - 1ms);
  EXPECT_TRUE(expired->done());
  EXPECT_EQ(expired->err().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_FALSE(parent->done());
}

TEST(Context, ChildOutlivedByParentUnregisters) {
  auto root = Context::make();
  { auto child = Context::makeChild(root); }
  root->cancel();  // must not touch the destroyed child
  EXPECT_TRUE(root->done());
}

}  // namespace
}  // namespace orvod
