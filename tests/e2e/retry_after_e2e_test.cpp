// A busy manifest server through the real daemon: the install waits as long
// as "Retry-After" asks, and a cancel during that wait ends it at once.
#include <gtest/gtest.h>

#include <thread>

#include "game_world.h"
#include "support/time_scale.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfterE2E, CancelEndsTheWaitABusyServerAskedFor) {
  GameWorld w;
  w.useManifest();
  w.srv.setFilter([](const RecordedRequest& req, ResponseSpec& spec) {
    if (req.path == "/manifest") {
      spec = ResponseSpec{.status = 503, .headers = {{"Retry-After", "30"}}, .body = "busy"};
    }
  });
  OrvodProcess proc(w.env());
  proc.sendJson({{"id", 1}, {"method", "install"}, {"args", {{"serverAddress", w.address()}}}});
  for (int i = 0; i < 500 && w.count("/manifest") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(w.count("/manifest"), 1);
  std::this_thread::sleep_for(100ms);  // into the 30 s wait

  const auto cancelledAt = std::chrono::steady_clock::now();
  proc.sendJson({{"id", 2}, {"method", "cancel"}});
  auto resp = proc.responseFor(1, 5s);
  const auto answeredAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["ok"], false);
  EXPECT_EQ((*resp)["error"]["message"], "aborted");
  EXPECT_LT(answeredAt - cancelledAt, 100ms * kTimeScale);
  EXPECT_EQ(w.count("/manifest"), 1);  // no second attempt
}

}  // namespace
}  // namespace orvod::test
