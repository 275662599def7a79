// "getStatus", "install" and "update" through the real daemon against a game
// server, engine and module manifests and their archives on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "game_daemon.h"
#include "support/time_scale.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using Daemon = GameDaemon;

// Positions of `wanted` in `stages`, each after the previous one.
::testing::AssertionResult inOrder(const std::vector<std::string>& stages,
                                   const std::vector<std::string>& wanted) {
  // The index only moves forward, so stages that were not asked for may lie between the wanted
  // ones. With stages {a, b, a, c} and wanted {a, c}, "a" matches at 0, the search goes on from 1,
  // passes "b" and the second "a", and finds "c" at 3.
  std::size_t at = 0;
  for (const auto& w : wanted) {
    while (at < stages.size() && stages[at] != w) ++at;
    if (at == stages.size()) {
      std::string all;
      for (const auto& s : stages) all += s + " ";
      return ::testing::AssertionFailure() << w << " missing or out of order in: " << all;
    }
    // Steps past the match, so a name listed twice in `wanted` needs two separate entries in
    // `stages`.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

TEST(InstallE2E, DownloadThenZipInstallThenPlay) {
  GameWorld w;
  Daemon d(w);
  auto st = d.status();
  EXPECT_EQ(st["status"], "download");
  EXPECT_EQ(st["needs_content"], true);
  EXPECT_EQ(st["needs_engine"], true);
  EXPECT_EQ(st["message"], "Движок не установлен");
  EXPECT_EQ(st["server"]["connect_address"], "udp://127.0.0.1:1212");
  EXPECT_EQ(st["build"]["engine_version"], "1.0");
  EXPECT_EQ(st["build"]["download_url"], w.srv.url("/client.zip"));

  auto resp = d.install();
  ASSERT_EQ(resp["ok"], true) << resp.dump();
  // This checks relative order and lets other stages in between; the exact last event is pinned
  // separately below.
  EXPECT_TRUE(inOrder(d.stages(), {"downloading-content", "downloading-engine", "extracting-engine",
                                   "downloading-modules", "extracting-modules", "completed"}));
  ASSERT_FALSE(d.progress.empty());
  EXPECT_EQ(d.progress.back(), (json{{"stage", "completed"}, {"message", "Готово"}}));
  const auto base = d.proc.baseDir();
  EXPECT_EQ(readFile(base / "engines" / "1.0" / "engine.sig"), "sig-1.0");
  EXPECT_EQ(readFile(base / "modules" / "Robust" / "1.0" / "Robust.dll"), "robust");
  EXPECT_TRUE(std::filesystem::exists(base / "content-cache" / "1" / "data" / "a.txt"));

  st = d.status();
  EXPECT_EQ(st["status"], "play");
  EXPECT_EQ(st["needs_content"], false);
  EXPECT_EQ(st["needs_engine"], false);
  // Once everything is in place the key itself is absent, not merely an empty string.
  EXPECT_FALSE(st.contains("message"));

  // Installed: "update" downloads nothing and still completes.
  const int zips = w.count("/client.zip"), engines = w.count("/engine.zip"),
            mods = w.count("/robust.zip");
  resp = d.install("update");
  ASSERT_EQ(resp["ok"], true) << resp.dump();
  EXPECT_EQ(w.count("/client.zip"), zips);
  EXPECT_EQ(w.count("/engine.zip"), engines);
  EXPECT_EQ(w.count("/robust.zip"), mods);
  EXPECT_EQ(d.stages().back(), "completed");
}

TEST(InstallE2E, ManifestIsPreferredAndItsHashIsFetchedFirst) {
  GameWorld w;
  w.useManifest();  // no manifest_hash: learnt from the manifest itself
  Daemon d(w);
  EXPECT_EQ(d.status()["status"], "download");  // no hash to find the version by
  auto resp = d.install();
  ASSERT_EQ(resp["ok"], true) << resp.dump();
  EXPECT_EQ(d.progress.front(), (json{{"stage", "fetching-manifest"}, {"message", "Получение манифеста"}}));
  EXPECT_TRUE(inOrder(d.stages(), {"fetching-manifest", "downloading-content", "downloading-engine",
                                   "downloading-modules", "completed"}));
  EXPECT_EQ(w.count("/client.zip"), 0);
  // The counts cover the status call and the install together: two manifest requests, but a single
  // content download and no use of the zip.
  EXPECT_EQ(w.count("/manifest"), 2);
  EXPECT_EQ(w.count("/download"), 1);
  EXPECT_EQ(readFile(d.proc.baseDir() / "content-cache" / "1" / "data" / "a.txt"), "alpha");

  // With the hash published the installed version is found.
  {
    // The world is changed under its mutex, and the block ends before status() so the lock is not
    // held while the daemon queries the server. manifestText() runs with the mutex held, so it
    // must not lock it itself.
    std::lock_guard<std::mutex> lock(w.mu);
    w.build["manifest_hash"] = hashHexOf(w.manifestText());
  }
  EXPECT_EQ(d.status()["status"], "play");
}

TEST(InstallE2E, UpdateMessagesAndOverrides) {
  GameWorld w;
  {
    // The world outlives each daemon in this test, so a build field set in one block still holds
    // in the next unless it is set again.
    Daemon d(w);
    ASSERT_EQ(d.install()["ok"], true);
    // Only the required engine version changes. The content stays valid, which is why the status
    // is "update" with needs_content false.
    w.setBuild("engine_version", "2.0");
    auto st = d.status();
    EXPECT_EQ(st["status"], "update");
    EXPECT_EQ(st["needs_content"], false);
    EXPECT_EQ(st["needs_engine"], true);
    EXPECT_EQ(st["message"], "Нужна версия движка 1.0, сервер требует 2.0");
    // Goes back to the installed version first, so that the next message can come only from the
    // missing modules and not from a version mismatch.
    w.setBuild("engine_version", "1.0");
    std::filesystem::remove_all(d.proc.baseDir() / "modules");
    st = d.status();
    EXPECT_EQ(st["status"], "update");
    EXPECT_EQ(st["message"], "Модули не установлены");
    // The modules are still gone at this point, so this also shows that a missing engine is
    // reported ahead of missing modules.
    std::filesystem::remove_all(d.proc.baseDir() / "engines");
    EXPECT_EQ(d.status()["message"], "Движок не установлен");
    // An update puts them back.
    ASSERT_EQ(d.install("update")["ok"], true);
    EXPECT_EQ(d.status()["status"], "play");
  }
  {
    // The override (blanks trimmed) skips the recorded-version comparison.
    w.setBuild("engine_version", "2.0");
    Daemon d(w, {"ORVO_ENGINE_VERSION_OVERRIDE= 1.0 \t"});
    ASSERT_EQ(d.install()["ok"], true);
    auto st = d.status();
    EXPECT_EQ(st["status"], "play");
    EXPECT_EQ(st["build"]["engine_version"], "1.0");
    // "build" at the top level carries the version in effect, while the copy under "server" keeps
    // what the server published.
    EXPECT_EQ(st["server"]["build"]["engine_version"], "2.0");
    EXPECT_TRUE(std::filesystem::exists(d.proc.baseDir() / "engines" / "1.0"));
  }
  // This pair tells numeric comparison from text comparison: as text "1.9.3" sorts after "1.10.0"
  // because '9' > '1', but by components 10 > 9, so 1.10.0 must win.
  w.publishEngine("1.9.3");
  w.publishEngine("1.10.0");
  {
    Daemon d(w, {"ORVO_ENGINE_VERSION_LATEST=true"});  // only "1" switches it on
    EXPECT_EQ(d.status()["build"]["engine_version"], "2.0");
  }
  {
    Daemon d(w, {"ORVO_ENGINE_VERSION_LATEST=1"});
    auto st = d.status();
    EXPECT_EQ(st["build"]["engine_version"], "1.10.0");
    EXPECT_EQ(st["message"], "Движок не установлен");
  }
}

TEST(InstallE2E, ServerFailures) {
  GameWorld w;
  Daemon d(w);
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  // getStatus reports an unreachable server inside a successful response, as a result with status
  // "error"; install turns the same failure into "ok": false.
  auto st = d.call("getStatus", dead);
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["result"]["status"], "error");
  EXPECT_FALSE(st["result"]["message"].get<std::string>().empty());
  EXPECT_FALSE(st["result"].contains("server"));
  EXPECT_FALSE(st["result"].contains("build"));
  auto resp = d.call("install", dead);
  EXPECT_EQ(resp["ok"], false);
  // The same failure (the transport's own timing aside).
  for (const std::string& text : {resp["error"]["message"].get<std::string>(),
                                 st["result"]["message"].get<std::string>()}) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("Get \"" + dead + "/info\"", 0), 0u) << text;
    EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
  }

  // A JSON null counts as a missing version. The rest of the server's answer is still usable, so
  // "server" and "build" stay in the status, unlike the wrong-type case further down where "build"
  // is dropped.
  w.setBuild("engine_version", nullptr);
  st = d.status();
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["message"], "Server did not report engine version");
  EXPECT_TRUE(st.contains("server"));
  EXPECT_TRUE(st.contains("build"));
  resp = d.install();
  EXPECT_EQ(resp["error"]["message"], "Server did not report engine version");
  // The version check fails before the install creates its content database, so a refused install
  // leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(d.proc.baseDir() / "content.db"));

  // An engine version of the wrong type is not a missing one: the record
  // does not decode, and the answer names the key.
  w.setBuild("engine_version", 123);
  st = d.status();
  EXPECT_EQ(st["status"], "error");
  EXPECT_NE(st["message"].get<std::string>().find("cannot decode \"engine_version\""),
            std::string::npos)
      << st;
  EXPECT_FALSE(st.contains("build"));
}

TEST(InstallE2E, RetryFromScratchOnlyForCorruption) {
  GameWorld w;
  Daemon d(w);
  const std::string other = zipOf(w.work.path() / "other", {{"x", "y"}});
  w.set([&] { w.clientZipServed = other; });  // does not match "hash"
  auto resp = d.install();
  EXPECT_EQ(resp["ok"], false);
  EXPECT_NE(resp["error"]["message"].get<std::string>().find("Zip hash mismatch"), std::string::npos);
  // One failed attempt plus one retry from scratch.
  EXPECT_EQ(w.count("/client.zip"), 2);
  EXPECT_NE(d.proc.child().stderrText().find("zip install failed (Zip hash mismatch"),
            std::string::npos);

  w.set([&] { w.clientZipStatus = 404; });
  resp = d.install();
  EXPECT_EQ(resp["error"]["message"], "Unexpected status: 404");
  // A 404 is not corruption, so it gets no retry: 2 earlier requests + 1 = 3.
  EXPECT_EQ(w.count("/client.zip"), 3);

  // Corrupt blobs from the content download endpoint: two manifest installs.
  w.set([&] { w.clientZipStatus = 200; });
  w.useManifest();
  {
    // Both changes are made under one lock, so a request that takes the mutex cannot see one
    // without the other.
    std::lock_guard<std::mutex> lock(w.mu);
    w.build["manifest_hash"] = hashHexOf(w.manifestText());
    w.corruptBlobs = true;
  }
  resp = d.install();
  EXPECT_EQ(resp["ok"], false);
  EXPECT_EQ(w.count("/download"), 2);
  EXPECT_NE(d.proc.child().stderrText().find("content install failed ("), std::string::npos);
  w.set([&] { w.corruptBlobs = false; });
  resp = d.install();
  EXPECT_EQ(resp["ok"], true) << resp.dump();
}

TEST(InstallE2E, PauseResumeAndCancel) {
  GameWorld w;
  // A large zip trickled out so the download takes a while.
  std::map<std::string, std::string> big = w.content;
  std::string noise(6 * 1024 * 1024, '\0');
  // A fixed seed gives the same bytes on every run, and noise does not shrink under compression as
  // a run of zeros would. Unsigned arithmetic wraps at 32 bits and the shift keeps the top byte:
  // the first step gives x = 3554416254, so the first byte is 211.
  std::uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  big["big.bin"] = noise;
  const std::string bigZip = zipOf(w.work.path() / "big", big);
  w.set([&] { w.clientZip = bigZip; });
  // The published hash has to follow the new archive, or the final install would fail with a hash
  // mismatch.
  w.setBuild("hash", sha256HexOf(bigZip, w.work.path() / "scratch"));
  w.set([&] { w.trickle = true; });
  Daemon d(w);
  const auto part = d.proc.baseDir() / "downloads" / "client.zip.part";

  // Sent without waiting for the answer, because response 100 is due only after the cancel below.
  d.proc.sendJson({{"id", 100}, {"method", "install"}, {"args", {{"serverAddress", w.address()}}}});
  auto wait = [&](std::uintmax_t atLeast) {
    // Polls every 10 ms for about 2 s times kTimeScale. On timeout it returns the size reached so
    // far, so the caller's assertion decides whether that is enough.
    for (int i = 0; i < 200 * kTimeScale && sizeOr0(part) < atLeast; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return sizeOr0(part);
  };
  ASSERT_GE(wait(200 * 1024), 200u * 1024);
  d.proc.sendJson({{"id", 101}, {"method", "pause"}});
  ASSERT_TRUE(d.proc.responseFor(101));
  std::this_thread::sleep_for(300ms);  // what was in flight lands
  // The baseline is read after the settling delay; taken earlier, data already in flight would
  // look like progress during the pause.
  const auto paused = sizeOr0(part);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sizeOr0(part), paused) << "the download went on while paused";
  d.proc.sendJson({{"id", 102}, {"method", "resume"}});
  ASSERT_TRUE(d.proc.responseFor(102));
  // Growth beyond the paused size proves that the transfer really continued, which the answer to
  // "resume" alone would not show.
  ASSERT_GE(wait(paused + 64 * 1024), paused + 64 * 1024);

  d.proc.sendJson({{"id", 103}, {"method", "cancel"}});
  // Waits for the install's own response, not the cancel's: the cancelled task must still answer
  // its request, with an error.
  auto resp = d.proc.responseFor(100, 30s);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["ok"], false);
  EXPECT_EQ((*resp)["error"]["message"], "aborted");
  EXPECT_LT(sizeOr0(part), bigZip.size());  // stopped mid-download

  // The next install resumes the partial file and finishes.
  w.set([&] { w.trickle = false; });
  // The same daemon is used again, so this also shows that an earlier cancel does not carry over
  // into a new install.
  auto next = d.install();
  EXPECT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(d.stages().back(), "completed");
  EXPECT_EQ(d.status()["status"], "play");
}

}  // namespace
}  // namespace orvod::test
