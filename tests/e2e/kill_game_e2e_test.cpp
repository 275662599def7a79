// "killGame" through the real daemon.
#include <gtest/gtest.h>

#include "support/orvod_process.h"

namespace orvod::test {
namespace {

// Asks a freshly started daemon to kill a game, once without args and once with empty ones; both
// are refused alike, and the first reply is compared in full.
TEST(KillGameE2E, NothingRunning) {
  OrvodProcess d;
  d.send(R"({"id":9,"method":"killGame"})");
  EXPECT_EQ(
      d.child().readLine(),
      R"({"type":"response","id":9,"ok":false,"error":{"message":"no game process running"}})");
  d.send(R"({"id":10,"method":"killGame","args":{}})");
  auto again = d.responseFor(10);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["error"]["message"], "no game process running");
}

}  // namespace
}  // namespace orvod::test
