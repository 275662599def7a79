// Requests served while an install runs at full speed, and installs that
// overlap: two in one daemon (for one server and for two servers) and two
// daemons sharing one base directory. Whatever the overlapping installs
// answer, the database must stay sound and a following install must leave
// every file in place with the right bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "e2e/game_world.h"
#include "support/sqlite_cli.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Gives the world's client `files` small files and one large file of
// `bigMiB` MiB, so that an install takes a while even at full speed.
// `seed` makes the content of two worlds differ.
void makeHeavy(GameWorld& w, std::uint32_t seed, int files = 200, std::size_t bigMiB = 4) {
  std::map<std::string, std::string> content = w.content;
  for (int i = 0; i < files; ++i) {
    content["many/f" + std::to_string(i) + ".bin"] = noise(4096, seed + static_cast<std::uint32_t>(i));
  }
  content["big.bin"] = noise(bigMiB << 20, seed);
  const std::string zip = zipOf(w.work.path() / "heavy", content);
  const std::string hash = sha256HexOf(zip, w.work.path() / "scratch");
  w.set([&] {
    w.content = content;
    w.clientZip = zip;
    w.build["hash"] = hash;
  });
}

// Switches the world to the manifest install, with the manifest's hash
// published so that the installed version is found afterwards.
void useManifestWithHash(GameWorld& w) {
  w.useManifest();
  std::lock_guard<std::mutex> lock(w.mu);
  w.build["manifest_hash"] = hashHexOf(w.manifestText());
}

bool isResponse(const json& m) { return m.value("type", "") == "response"; }

// Reads lines until every id in `ids` has its response; the responses by id.
std::map<std::int64_t, json> responses(OrvodProcess& d, std::set<std::int64_t> ids,
                                       std::chrono::milliseconds timeout = 120s) {
  std::map<std::int64_t, json> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
    auto m = d.nextMatching(isResponse, 1s);
    if (m && ids.count((*m)["id"])) out[(*m)["id"]] = *m;
  }
  return out;
}

json call(OrvodProcess& d, std::int64_t id, const std::string& method, const std::string& address) {
  d.sendJson(request(id, method, address));
  auto resp = d.responseFor(id, 120s);
  EXPECT_TRUE(resp) << method << " got no response";
  return resp ? *resp : json();
}

// "ok" and nothing else from both checks of the sqlite3 tool.
void expectSoundDb(const fs::path& base) {
  EXPECT_EQ(runSqliteCli(base / "content.db", "PRAGMA integrity_check;\nPRAGMA foreign_key_check;\n"),
            "ok\n");
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The content version installed from the world's current zip or manifest,
// as the content-cache directory it was written out to.
fs::path cacheDirFor(const fs::path& base, const GameWorld& w) {
  std::string zipHash, manifestHash;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    zipHash = lower(w.build.at("hash"));
    manifestHash = lower(hashHexOf(w.manifestText()));
  }
  std::string id = runSqliteCli(
      base / "content.db", "SELECT Id FROM ContentVersion WHERE lower(hex(ZipHash)) = '" + zipHash +
                               "' OR lower(hex(Hash)) = '" + manifestHash +
                               "' ORDER BY LastUsed DESC, Id DESC LIMIT 1;\n");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  EXPECT_FALSE(id.empty()) << "no content version for the world's zip";
  return base / "content-cache" / id;
}

// Every file of the world's content under its content-cache directory,
// byte for byte, and the engine and module files in place.
void expectInstalled(const fs::path& base, const GameWorld& w) {
  const fs::path dir = cacheDirFor(base, w);
  std::map<std::string, std::string> content;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    content = w.content;
  }
  for (const auto& [rel, bytes] : content) {
    ASSERT_TRUE(fs::exists(dir / rel)) << rel;
    EXPECT_TRUE(readFile(dir / rel) == bytes) << rel << " differs";
  }
  EXPECT_EQ(readFile(base / "engines" / "1.0" / "Zendro.Client.dll"), "engine");
  EXPECT_EQ(readFile(base / "modules" / "Robust" / "1.0" / "Robust.dll"), "robust");
}

// A finished install of one of several overlapping ones: done, or stopped
// because a later one took the operation over.
void expectDoneOrTakenOver(const json& resp) {
  if (resp.value("ok", false)) return;
  EXPECT_EQ(resp["error"]["message"], "aborted") << resp.dump();
}

// Installs of `first` and `second` sent together (ids 1 and 2): each ends
// done or taken over, at least one is done, and the database stays sound.
void expectOverlappingInstalls(OrvodProcess& d, const std::string& first, const std::string& second) {
  d.sendJson(request(1, "install", first));
  d.sendJson(request(2, "install", second));
  auto r = responses(d, {1, 2});
  ASSERT_EQ(r.size(), 2u);
  expectDoneOrTakenOver(r[1]);
  expectDoneOrTakenOver(r[2]);
  EXPECT_TRUE(r[1]["ok"] == true || r[2]["ok"] == true) << d.child().stderrText();
  expectSoundDb(d.baseDir());
}

TEST(ConcurrencyE2E, StatusAndCancelAreAnsweredWhileAnInstallRuns) {
  GameWorld w;
  makeHeavy(w, 1, 800, 16);  // long enough for two queries and a cancel
  OrvodProcess d(w.env());
  d.sendJson(request(1, "install", w.address()));

  // Wait for the install to be under way, then ask for the status twice and
  // cancel, each while it still runs.
  auto first = d.nextMatching(
      [](const json& m) { return m.value("type", "") == "progress" || isResponse(m); }, 60s);
  ASSERT_TRUE(first);
  ASSERT_FALSE(isResponse(*first)) << first->dump();
  std::map<std::int64_t, json> got;
  for (std::int64_t id : {2, 3}) {
    d.sendJson(request(id, "getStatus", w.address()));
    auto r = d.nextMatching(
        [&](const json& m) { return isResponse(m) && (m["id"] == id || m["id"] == 1); }, 60s);
    ASSERT_TRUE(r) << "no answer to getStatus while installing";
    ASSERT_EQ((*r)["id"], id) << "the install ended before the status query: " << r->dump();
    got[id] = *r;
  }
  for (auto& [id, resp] : got) {
    EXPECT_EQ(resp["ok"], true);
    EXPECT_EQ(resp["result"]["status"], "download") << resp.dump();
    EXPECT_EQ(resp["result"]["needs_content"], true);
  }
  d.sendJson(request(4, "cancel"));
  auto r = responses(d, {1, 4});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[4]["ok"], true);
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_EQ(r[1]["error"]["message"], "aborted");

  // The cancelled install left nothing half-done behind.
  expectSoundDb(d.baseDir());
  EXPECT_EQ(call(d, 5, "install", w.address())["ok"], true);
  EXPECT_EQ(call(d, 6, "getStatus", w.address())["result"]["status"], "play");
  expectSoundDb(d.baseDir());
  expectInstalled(d.baseDir(), w);
}

// A second install takes the operation over: the first one's download in
// flight fails as aborted, and the second one resumes the partial file.
TEST(ConcurrencyE2E, SecondInstallCancelsTheFirstOnesDownload) {
  GameWorld w;
  makeHeavy(w, 6);
  w.set([&] { w.trickle = true; });
  OrvodProcess d(w.env());
  const auto part = d.baseDir() / "downloads" / "client.zip.part";
  d.sendJson(request(1, "install", w.address()));
  for (int i = 0; i < 1000 && sizeOr0(part) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(sizeOr0(part), 0u) << "the first install's download did not start";
  w.set([&] { w.trickle = false; });
  d.sendJson(request(2, "install", w.address()));
  auto r = responses(d, {1, 2});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_EQ(r[1]["error"]["message"], "aborted");
  EXPECT_EQ(r[2]["ok"], true) << r[2].dump() << d.child().stderrText();
  expectSoundDb(d.baseDir());
  EXPECT_EQ(call(d, 3, "getStatus", w.address())["result"]["status"], "play");
  expectInstalled(d.baseDir(), w);
}

// Two installs sent together: whichever begins its operation last takes it
// over, so each ends done or "aborted" (when a request of its own was in
// flight at the takeover), and at least one is done.
TEST(ConcurrencyE2E, TwoInstallsOfOneServerInOneDaemon) {
  for (bool manifest : {false, true}) {
    SCOPED_TRACE(manifest ? "manifest install" : "zip install");
    GameWorld w;
    makeHeavy(w, 2);
    if (manifest) useManifestWithHash(w);
    OrvodProcess d(w.env());
    expectOverlappingInstalls(d, w.address(), w.address());
    EXPECT_EQ(call(d, 3, "install", w.address())["ok"], true);
    EXPECT_EQ(call(d, 4, "getStatus", w.address())["result"]["status"], "play");
    expectSoundDb(d.baseDir());
    expectInstalled(d.baseDir(), w);
  }
}

TEST(ConcurrencyE2E, TwoInstallsOfTwoServersInOneDaemon) {
  GameWorld a, b;
  makeHeavy(a, 3);
  makeHeavy(b, 4);
  OrvodProcess d(a.env());  // the manifests of `a` serve both
  expectOverlappingInstalls(d, a.address(), b.address());

  // Installing each again (one at a time) completes both.
  EXPECT_EQ(call(d, 3, "install", a.address())["ok"], true);
  EXPECT_EQ(call(d, 4, "install", b.address())["ok"], true);
  EXPECT_EQ(call(d, 5, "getStatus", a.address())["result"]["status"], "play");
  EXPECT_EQ(call(d, 6, "getStatus", b.address())["result"]["status"], "play");
  expectSoundDb(d.baseDir());
  expectInstalled(d.baseDir(), a);
  expectInstalled(d.baseDir(), b);
}

// Two daemons know nothing of each other: their installs run side by side
// on one database and one set of directories. Either may fail (a writer
// waiting longer than the busy timeout gives "database is locked", and a
// discard after it may sweep content rows the other has not yet linked), but
// neither may leave the database unsound, and a daemon started afterwards
// completes the install.
TEST(ConcurrencyE2E, TwoDaemonsOnOneBaseDirectory) {
  for (bool manifest : {false, true}) {
    SCOPED_TRACE(manifest ? "manifest install" : "zip install");
    GameWorld w;
    makeHeavy(w, 5);
    if (manifest) useManifestWithHash(w);
    TempDir base;
    std::vector<std::unique_ptr<ChildProcess>> daemons;
    for (int i = 0; i < 2; ++i) {
      daemons.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{orvodBinary(), base.path().string()}, w.env()));
    }
    for (auto& p : daemons) p->write(request(1, "install", w.address()).dump() + "\n");
    for (auto& p : daemons) {
      std::optional<json> resp;
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (!resp && std::chrono::steady_clock::now() < deadline) {
        auto line = p->readLine(1s);
        if (!line) continue;
        json m = json::parse(*line);
        if (isResponse(m) && m["id"] == 1) resp = m;
      }
      ASSERT_TRUE(resp) << "no answer to the install";
      if (!(*resp)["ok"].get<bool>()) {
        // Only a lost race for the database; the other daemon's files are
        // left alone.
        std::printf("side-by-side install failed: %s\n", resp->dump().c_str());
        const std::string message = (*resp)["error"].value("message", "");
        EXPECT_TRUE(message.find("database is locked") != std::string::npos ||
                    message.find("FOREIGN KEY constraint failed") != std::string::npos)
            << message;
      }
    }
    std::string logs;
    for (auto& p : daemons) {
      p->kill();
      logs += "--- side-by-side daemon\n" + p->stderrText();
    }
    daemons.clear();
    expectSoundDb(base.path());

    ChildProcess after({orvodBinary(), base.path().string()}, w.env());
    for (const char* method : {"install", "getStatus"}) {
      after.write(request(2, method, w.address()).dump() + "\n");
      std::optional<json> resp;
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (!resp && std::chrono::steady_clock::now() < deadline) {
        auto line = after.readLine(1s);
        if (!line) continue;
        json m = json::parse(*line);
        if (isResponse(m)) resp = m;
      }
      ASSERT_TRUE(resp) << "no answer to " << method;
      EXPECT_EQ((*resp)["ok"], true) << resp->dump() << after.stderrText();
      if (std::string(method) == "getStatus") {
        EXPECT_EQ((*resp)["result"]["status"], "play");
      }
    }
    after.kill();
    logs += "--- the daemon after them\n" + after.stderrText();
    expectSoundDb(base.path());
    expectInstalled(base.path(), w);
    if (HasFailure()) {
      std::printf("%s", logs.c_str());
      // What the daemons left, to tell a tree written incompletely from one
      // that lost files afterwards.
      std::printf("versions:\n%s\ncontent-cache:\n",
                  runSqliteCli(base.path() / "content.db",
                               "SELECT Id, hex(Hash), LastUsed, "
                               "hex(ZipHash) FROM ContentVersion;\n")
                      .c_str());
      std::error_code ec;
      for (fs::recursive_directory_iterator it(base.path() / "content-cache", ec), end;
           !ec && it != end; it.increment(ec)) {
        if (it.depth() > 1) continue;
        std::printf("  %s\n", it->path().lexically_relative(base.path()).c_str());
      }
    }
  }
}

}  // namespace
}  // namespace orvod::test
