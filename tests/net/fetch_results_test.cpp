/*
 * Checks the parsing of a fetch result and the path it takes from there: beginFetch() hands out an
 * id and a queue, complete() puts a result into the queue for that id, and wait() on the queue
 * takes it out.
 */
#include "net/fetch_results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace orvod::net {
namespace {

using namespace std::chrono_literals;

TEST(ParseNetFetchResultArgs, LenientKeysStrictTypes) {
  auto full = parseNetFetchResultArgs(nlohmann::json::parse(
      R"({"OK":true,"status":206,"Headers":{"Content-Range":"bytes 0-1/2"},"error":"","x":1})"));
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->ok);
  EXPECT_EQ(full->status, 206);
  EXPECT_EQ(full->headers.at("Content-Range"), "bytes 0-1/2");

  // Keys may differ in letter case, but a value of the wrong type fails the whole parse: a
  // fraction, or a number beyond the range of a 32-bit int, is no status.
  for (const char* bad : {R"({"ok":"yes"})", R"({"status":1.5})", R"({"headers":{"a":1}})",
                          R"({"error":5})", R"([1])", R"({"status":99999999999})"}) {
    EXPECT_FALSE(parseNetFetchResultArgs(nlohmann::json::parse(bad)).ok()) << bad;
  }
  // Null counts as an empty set of arguments, not as a mistake.
  EXPECT_TRUE(parseNetFetchResultArgs(nlohmann::json()).ok());
}

TEST(ElectronFetchState, DeliveryRules) {
  ElectronFetchState state;
  auto a = state.beginFetch();
  auto b = state.beginFetch();
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(b.id, 2);

  // Unknown ids are dropped; the first result for an id wins.
  state.complete(99, NetFetchResultArgs{.ok = true});
  state.complete(a.id, NetFetchResultArgs{.status = 200});
  state.complete(a.id, NetFetchResultArgs{.status = 500});
  auto got = a.queue->wait(nullptr, Context::Clock::now() + 1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);

  // After the fetch ends its id is gone and never handed out again.
  state.endFetch(a.id);
  state.complete(a.id, NetFetchResultArgs{.status = 201});
  // A deadline of now turns the wait into a single look at the queue, without blocking.
  EXPECT_FALSE(a.queue->wait(nullptr, Context::Clock::now()).has_value());
  EXPECT_EQ(state.beginFetch().id, 3);
}

TEST(FetchResultQueue, WaitEndsOnResultCancelOrDeadline) {
  FetchResultQueue q;
  auto start = Context::Clock::now();
  EXPECT_FALSE(q.wait(nullptr, start + 50ms).has_value());
  EXPECT_GE(Context::Clock::now() - start, 50ms);

  auto ctx = Context::make();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx->cancel();
  });
  start = Context::Clock::now();
  EXPECT_FALSE(q.wait(ctx, start + 10s).has_value());
  // The cancel comes after about 30 ms; 5 s is a generous bound that still tells it from the 10 s
  // deadline.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  canceller.join();

  std::thread deliverer([&] {
    std::this_thread::sleep_for(30ms);
    q.offer(NetFetchResultArgs{.status = 204});
  });
  auto got = q.wait(Context::make(), Context::Clock::now() + 10s);
  deliverer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 204);
}

}  // namespace
}  // namespace orvod::net
