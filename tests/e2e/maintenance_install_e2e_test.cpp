// The maintenance commands after and during a real install.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "e2e/fake_frontend.h"
#include "e2e/game_world.h"
#include "support/orvod_process.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the deletion commands against a daemon that has performed, or is still performing, an
// install from a local game world. The first two tests install through this helper, delete one
// kind of data, and ask for the status to see what the daemon believes is left. The third stalls
// the install at the engine archive and deletes underneath it. The helper uses id 100 so that
// tests can use small ids, and a failed ASSERT here leaves only the helper, not the calling test.
void install(OrvodProcess& d, const GameWorld& gs) {
  d.sendJson(request(100, "install", gs.address()));
  auto resp = d.responseFor(100, 60s);
  ASSERT_TRUE(resp);
  ASSERT_EQ((*resp)["ok"], true) << resp->dump() << d.child().stderrText();
}

TEST(MaintenanceInstallE2E, DeleteContentAfterInstall) {
  // The world comes first because the daemon's environment is built from it, and it then also
  // outlives the daemon.
  GameWorld gs;
  OrvodProcess d(gs.env());
  install(d, gs);
  writeFile(d.baseDir() / "logs/orvo-launch.log", "x");
  writeFile(d.baseDir() / "runtime-libs/libx.dylib", "x");
  writeFile(d.baseDir() / "modules/m/a.dll", "x");
  // Without these checks the absence checks below could pass on an install that wrote nothing.
  ASSERT_TRUE(fs::exists(d.baseDir() / "content.db"));
  ASSERT_TRUE(fs::exists(d.baseDir() / "content-cache"));

  d.sendJson(request(1, "deleteContent"));
  auto resp = d.responseFor(1);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["ok"], true);
  for (const char* gone : {"content.db", "content.db-wal", "content.db-shm", "modules", "downloads",
                           "content-cache"}) {
    EXPECT_FALSE(fs::exists(d.baseDir() / gone)) << gone;
  }
  for (const char* kept :
       {"engines/1.0/Zendro.Client.dll", "logs/orvo-launch.log", "runtime-libs/libx.dylib"}) {
    EXPECT_TRUE(fs::exists(d.baseDir() / kept)) << kept;
  }

  // The database was closed: the next status query opens a new, empty one.
  d.sendJson(request(2, "getStatus", gs.address()));
  resp = d.responseFor(2);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["result"]["status"], "download");
  EXPECT_EQ((*resp)["result"]["needs_content"], true);
}

TEST(MaintenanceInstallE2E, DeleteEnginesKeepsContent) {
  GameWorld gs;
  OrvodProcess d(gs.env());
  install(d, gs);
  writeFile(d.baseDir() / "modules/m/a.dll", "x");

  d.sendJson(request(1, "deleteEngines"));
  auto resp = d.responseFor(1);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["ok"], true);
  EXPECT_FALSE(fs::exists(d.baseDir() / "engines"));
  EXPECT_TRUE(fs::exists(d.baseDir() / "content.db"));
  EXPECT_TRUE(fs::exists(d.baseDir() / "modules/m/a.dll"));

  d.sendJson(request(2, "getStatus", gs.address()));
  resp = d.responseFor(2);
  ASSERT_TRUE(resp);
  // With the content kept and only the engine gone, the status is "update", not the "download"
  // seen after deleting content.
  EXPECT_EQ((*resp)["result"]["status"], "update");
  EXPECT_EQ((*resp)["result"]["needs_content"], false);
  EXPECT_EQ((*resp)["result"]["message"], "Движок не установлен");
}

// An install held in the middle of a fetch: "deleteContent" ends it, and
// nothing is written into the removed directories afterwards.
TEST(MaintenanceInstallE2E, DeleteContentDuringInstall) {
  GameWorld gs;
  OrvodProcess d(gs.env({"ORVO_HTTP_VIA_ELECTRON=1"}));
  FakeFrontend fe(d);
  bool held = false;
  fe.setAnswer([&](const json& f) -> std::optional<json> {
    if (f["url"] == gs.srv.url("/engine.zip")) {
      held = true;  // the content is in, the engine archive never comes
      return std::nullopt;
    }
    // Every other request is really performed, so the install gets as far as the engine archive.
    return FakeFrontend::perform(f);
  });
  d.sendJson(request(1, "install", gs.address()));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The predicate never matches, so each call only gives the frontend up to 50 ms before the flag
  // and the deadline are looked at again.
  while (!held && std::chrono::steady_clock::now() < deadline) {
    (void)fe.until([](const json&) { return false; }, 50ms);
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(fs::exists(d.baseDir() / "downloads"));

  d.sendJson(request(2, "deleteContent"));
  // Keyed by request id, so the loop ends once both the install and the deletion have answered.
  std::map<std::int64_t, json> responses;  // they may come in either order
  while (responses.size() < 2) {
    auto r = fe.until([](const json& m) { return m.value("type", "") == "response"; });
    ASSERT_TRUE(r);
    responses[(*r)["id"]] = *r;
  }
  EXPECT_EQ(responses[1]["error"]["message"], "aborted");
  EXPECT_EQ(responses[2]["ok"], true);

  // Gives a leftover writer time to recreate a directory before the checks look for it.
  std::this_thread::sleep_for(300ms);
  for (const char* gone : {"content.db", "modules", "downloads", "content-cache"}) {
    EXPECT_FALSE(fs::exists(d.baseDir() / gone)) << gone;
  }
}

}  // namespace
}  // namespace orvod::test
