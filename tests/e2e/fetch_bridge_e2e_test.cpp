// The front-end fetch bridge through the real daemon: the test performs every
// fetch itself and answers with "net-fetch-result" lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/fake_frontend.h"
#include "e2e/game_world.h"
#include "support/orvod_process.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

bool isResponse(const json& m, std::int64_t id) {
  return m.value("type", "") == "response" && m.value("id", -1) == id;
}

std::vector<fs::path> exchangeFiles(const fs::path& base) {
  std::vector<fs::path> out;
  if (!fs::exists(base / "downloads")) return out;
  for (const auto& e : fs::directory_iterator(base / "downloads")) {
    if (e.path().filename().string().rfind("chromium-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// Serves lines until `n` fetches have been seen.
bool waitForFetches(FakeFrontend& fe, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (fe.fetches().size() < n && std::chrono::steady_clock::now() < deadline) {
    (void)fe.until([](const json&) { return false; }, 50ms);
  }
  return fe.fetches().size() >= n;
}

// A status query carried entirely by the front end: the fetch line's exact
// bytes, then the status as the server's record says.
TEST(FetchBridgeE2E, StatusQueryThroughTheFrontEnd) {
  GameWorld gs;
  OrvodProcess d(gs.env({"ORVO_HTTP_VIA_ELECTRON=1"}));
  d.sendJson({{"id", 1}, {"method", "getStatus"}, {"args", {{"serverAddress", gs.address()}}}});

  auto raw = d.child().readLine();
  ASSERT_TRUE(raw);
  // The exact bytes, with the destination path (which holds the time) taken
  // from the line itself and checked apart.
  const std::string dest = json::parse(*raw).value("destPath", "");
  EXPECT_EQ(*raw, R"({"type":"net-fetch","id":1,"method":"GET","url":")" + gs.srv.url("/info") +
                      R"(","headers":{},"destPath":")" + dest + R"(","timeoutMs":8000})");
  const fs::path destPath(dest);
  EXPECT_EQ(destPath.parent_path(), d.baseDir() / "downloads");
  const std::string name = destPath.filename().string();
  const std::string suffix = "-" + std::to_string(d.child().pid()) + ".bin";
  ASSERT_GT(name.size(), std::string("chromium-").size() + suffix.size());
  EXPECT_EQ(name.rfind("chromium-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix) << name;
  const std::string nanos = name.substr(9, name.size() - 9 - suffix.size());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << name;
  FakeFrontend fe(d);
  fe.reply(1, FakeFrontend::perform(json::parse(*raw)));

  auto resp = fe.responseFor(1);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["ok"], true);
  EXPECT_EQ((*resp)["result"]["status"], "download");
  EXPECT_EQ((*resp)["result"]["message"], "Движок не установлен");
  EXPECT_EQ(gs.count("/info"), 1);  // only the front end's fetch reached the server
  EXPECT_TRUE(exchangeFiles(d.baseDir()).empty());
}

// A failed front-end fetch is logged and repeated directly; an "ok" true
// without a destination file likewise.
TEST(FetchBridgeE2E, FailedFetchFallsBackToDirect) {
  GameWorld gs;
  OrvodProcess d(gs.env({"ORVO_HTTP_VIA_ELECTRON=1"}));
  FakeFrontend fe(d);
  fe.setAnswer([](const json&) {
    return json{
        {"ok", false}, {"status", 0}, {"headers", json::object()}, {"error", "net::ERR_FAILED"}};
  });
  d.sendJson({{"id", 1}, {"method", "getStatus"}, {"args", {{"serverAddress", gs.address()}}}});
  auto resp = fe.responseFor(1);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["result"]["status"], "download");
  EXPECT_EQ(fe.fetches().size(), 1u);
  EXPECT_EQ(gs.count("/info"), 1);  // the daemon's own direct request
  EXPECT_NE(d.child().stderrText().find(
                "[orvod] Chromium HTTP failed for 127.0.0.1:" + std::to_string(gs.srv.port()) +
                " (net::ERR_FAILED), falling back to "),
            std::string::npos);

  fe.setAnswer([](const json&) { return json{{"ok", true}, {"status", 200}}; });
  d.sendJson({{"id", 2}, {"method", "getStatus"}, {"args", {{"serverAddress", gs.address()}}}});
  resp = fe.responseFor(2);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["result"]["status"], "download");
  EXPECT_EQ(gs.count("/info"), 2);
}

TEST(FetchBridgeE2E, OnlyExactlyOneSwitchesTheRouteOn) {
  for (const char* value : {"true", "yes"}) {
    GameWorld gs;
    OrvodProcess d(gs.env({std::string("ORVO_HTTP_VIA_ELECTRON=") + value}));
    d.sendJson({{"id", 1}, {"method", "getStatus"}, {"args", {{"serverAddress", gs.address()}}}});
    auto first = d.next();
    ASSERT_TRUE(first) << value;
    EXPECT_TRUE(isResponse(*first, 1)) << first->dump();  // no fetch line came before it
    EXPECT_EQ((*first)["result"]["status"], "download");
  }
}

// An install carried entirely by the front end; fetches made during the
// operation carry the long time limit and "reportProgress", the info fetch
// before it does not.
TEST(FetchBridgeE2E, InstallThroughTheFrontEnd) {
  GameWorld gs;
  gs.useManifest();  // the content comes with one POST
  OrvodProcess d(gs.env({"ORVO_HTTP_VIA_ELECTRON=1"}));
  FakeFrontend fe(d);
  std::vector<fs::path> bodyFiles;
  fe.setAnswer([&](const json& f) -> std::optional<json> {
    if (f.contains("bodyPath")) {
      // The body file exists, for its owner only, while the fetch waits.
      fs::path body = f["bodyPath"].get<std::string>();
      struct stat st {};
      EXPECT_EQ(::stat(body.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(body.parent_path(), d.baseDir() / "downloads");
      EXPECT_EQ(body.filename().string().rfind("chromium-body-", 0), 0u);
      bodyFiles.push_back(body);
    }
    return FakeFrontend::perform(f);
  });
  d.sendJson({{"id", 7}, {"method", "install"}, {"args", {{"serverAddress", gs.address()}}}});
  auto resp = fe.responseFor(7, 60s);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["ok"], true) << resp->dump() << d.child().stderrText();
  bool sawCompleted = false;
  for (const auto& o : fe.others()) sawCompleted |= o["payload"].value("stage", "") == "completed";
  EXPECT_TRUE(sawCompleted);

  ASSERT_GE(fe.fetches().size(), 3u);
  std::int64_t lastId = 0;
  for (const auto& f : fe.fetches()) {
    EXPECT_GT(f["id"].get<std::int64_t>(), lastId);  // ids only grow
    lastId = f["id"];
    const bool inOperation = f["url"] != gs.srv.url("/info");
    EXPECT_EQ(f.value("reportProgress", false), inOperation) << f.dump();
    EXPECT_EQ(f["timeoutMs"], inOperation ? 1200000 : 8000) << f.dump();
  }
  // Every request reached the server through the front end only.
  EXPECT_EQ(gs.srv.requests().size(), fe.fetches().size());
  EXPECT_EQ(gs.count("/download"), 1);
  EXPECT_EQ(gs.count("/engine.zip"), 1);
  EXPECT_EQ(gs.count("/robust.zip"), 1);
  ASSERT_EQ(bodyFiles.size(), 1u);
  EXPECT_FALSE(fs::exists(bodyFiles[0]));
  EXPECT_TRUE(exchangeFiles(d.baseDir()).empty());
  EXPECT_TRUE(fs::exists(d.baseDir() / "engines/1.0/Zendro.Client.dll"));

  gs.set([&] { gs.build["manifest_hash"] = hashHexOf(gs.manifestText()); });
  d.sendJson({{"id", 8}, {"method", "getStatus"}, {"args", {{"serverAddress", gs.address()}}}});
  resp = fe.responseFor(8);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["result"]["status"], "play");
}

// A cancel while a fetch of the operation waits writes one abort with that
// fetch's id and ends the install as "aborted"; a late result is dropped.
TEST(FetchBridgeE2E, CancelWhileFetchPending) {
  GameWorld gs;
  OrvodProcess d(gs.env({"ORVO_HTTP_VIA_ELECTRON=1"}));
  FakeFrontend fe(d);
  fe.setAnswer([](const json& f) -> std::optional<json> {
    if (f.value("reportProgress", false)) return std::nullopt;  // hold the operation's fetch
    return FakeFrontend::perform(f);
  });
  d.sendJson({{"id", 1}, {"method", "install"}, {"args", {{"serverAddress", gs.address()}}}});
  ASSERT_TRUE(waitForFetches(fe, 2));
  const auto held = fe.fetches()[1];
  fs::path dest = held["destPath"].get<std::string>();
  writeFile(dest, "partial");

  d.sendJson({{"id", 2}, {"method", "cancel"}});
  auto abort = fe.until([](const json& m) { return m.value("type", "") == "net-fetch-abort"; });
  ASSERT_TRUE(abort);
  EXPECT_EQ(*abort, json({{"type", "net-fetch-abort"}, {"id", held["id"]}}));
  auto resp = fe.responseFor(1);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["error"]["message"], "aborted");
  EXPECT_FALSE(fs::exists(dest));

  fe.reply(held["id"], {{"ok", true}, {"status", 200}});  // too late: dropped silently
  d.sendJson({{"id", 3}, {"method", "pause"}});
  auto next = fe.until([](const json& m) { return isResponse(m, 3); });
  ASSERT_TRUE(next);  // whatever came before it, no second abort among it
  for (const auto& o : fe.others()) EXPECT_NE(o.value("type", ""), "net-fetch-abort") << o.dump();
  EXPECT_EQ(gs.count("/client.zip") + gs.count("/engines.json"), 0);
}

// An "aborted" result ends the request as cancelled, without a direct repeat.
TEST(FetchBridgeE2E, AbortedResultIsNotRepeated) {
  GameWorld gs;
  OrvodProcess d(gs.env({"ORVO_HTTP_VIA_ELECTRON=1"}));
  FakeFrontend fe(d);
  fe.setAnswer([](const json& f) -> std::optional<json> {
    if (f.value("reportProgress", false)) return json{{"ok", false}, {"error", "aborted"}};
    return FakeFrontend::perform(f);
  });
  d.sendJson({{"id", 1}, {"method", "install"}, {"args", {{"serverAddress", gs.address()}}}});
  auto resp = fe.responseFor(1);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["error"]["message"], "aborted");
  EXPECT_EQ(gs.srv.requests().size(), 1u);  // /info only, through the front end
  EXPECT_EQ(d.child().stderrText().find("falling back"), std::string::npos);
}

// Without an operation the daemon gives a fetch 8 s plus 5 s of grace: then
// it sends one abort, deletes the destination and repeats the request
// directly. A result that comes after that is dropped without a trace.
TEST(FetchBridgeE2E, UnansweredFetchTimesOutAndLateResultIsDropped) {
  GameWorld gs;
  OrvodProcess d(gs.env({"ORVO_HTTP_VIA_ELECTRON=1"}));
  FakeFrontend fe(d);
  fe.setAnswer([](const json&) -> std::optional<json> { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  d.sendJson({{"id", 1}, {"method", "getStatus"}, {"args", {{"serverAddress", gs.address()}}}});
  ASSERT_TRUE(waitForFetches(fe, 1));
  const json held = fe.fetches()[0];
  const fs::path dest = held["destPath"].get<std::string>();
  writeFile(dest, "half a body");  // what a slow front end may have written so far

  auto abort = fe.until([](const json& m) { return m.value("type", "") == "net-fetch-abort"; }, 20s);
  ASSERT_TRUE(abort);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 13s);
  EXPECT_EQ(*abort, json({{"type", "net-fetch-abort"}, {"id", held["id"]}}));
  auto resp = fe.responseFor(1);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["result"]["status"], "download");  // from the direct repeat
  EXPECT_EQ(gs.count("/info"), 1);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_NE(d.child().stderrText().find("(electron HTTP timeout for 127.0.0.1:" +
                                        std::to_string(gs.srv.port()) + "), falling back to "),
            std::string::npos);

  fe.reply(held["id"], {{"ok", true}, {"status", 200}, {"headers", json::object()}});
  fe.setAnswer(nullptr);  // serve fetches from here on
  d.sendJson({{"id", 2}, {"method", "getStatus"}, {"args", {{"serverAddress", gs.address()}}}});
  resp = fe.responseFor(2);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["result"]["status"], "download");
  EXPECT_TRUE(fe.others().empty());  // the late result drew no line of its own
  EXPECT_EQ(fe.fetches().size(), 2u);
}

}  // namespace
}  // namespace orvod::test
