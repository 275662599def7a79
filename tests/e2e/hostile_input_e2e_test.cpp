// Hostile input against the real daemon: bombs in the documents it parses
// whole (server info records, engine manifests, content manifests, a build's
// "manifest.yml"), request lines nested too deep, servers that stall, huge
// server texts, NUL bytes and blank-padded names, passwords in configured
// URLs, and descriptors running out. Each must end in a clear error, with the
// daemon answering on, its peak memory within budget and its database sound.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "game_daemon.h"
#include "support/sqlite_cli.h"

namespace orvod::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What a bomb may add to the daemon's peak memory over a normal install.
constexpr long kMemoryBudgetKiB = 256 * 1024;

using Daemon = GameDaemon;

// The peak memory of a daemon that ran one normal install: what the budget
// is counted from (sanitizer builds inflate both alike).
long normalInstallPeakKiB() {
  static const long peak = [] {
    GameWorld w;
    Daemon d(w);
    EXPECT_EQ(d.install()["ok"], true);
    return d.peakKiB();
  }();
  return peak;
}

// The text of a failed call: the error of a response, or the message of a
// status result that says "error".
std::string failureText(const json& resp) {
  if (resp.value("ok", false) && resp.contains("result")) {
    const json& r = resp["result"];
    return r.value("status", "") == "error" ? r.value("message", "") : "";
  }
  return resp.contains("error") ? resp["error"].value("message", "") : "";
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A game world whose content zip carries `manifestYml` as its "manifest.yml".
void useManifestYml(GameWorld& w, const std::string& manifestYml) {
  w.set([&] {
    w.content["manifest.yml"] = manifestYml;
    w.clientZip = zipOf(w.work.path() / "client", w.content);
    w.build["hash"] = sha256HexOf(w.clientZip, w.work.path() / "scratch");
  });
}

// `chunked`: no length announced, so the reader must stop by itself.
void serveInfo(GameWorld& w, std::string body, bool chunked = false) {
  w.srv.on("GET", "/info", [body = std::move(body), chunked](const RecordedRequest&) {
    return ResponseSpec{.body = body, .chunked = chunked};
  });
}

void serveEngineManifest(GameWorld& w, std::string body) {
  w.srv.on("GET", "/engines.json",
           [body = std::move(body)](const RecordedRequest&) { return ResponseSpec{.body = body}; });
}

struct BombCase {
  std::string name;
  std::function<void(GameWorld&)> arm;
  std::string method;             // "install" or "getStatus"
  std::vector<std::string> want;  // fragments of the failure text; empty: success
  int versionsAfter = 0;          // content versions left in the database
};

class HostileDocuments : public ::testing::TestWithParam<BombCase> {};

TEST_P(HostileDocuments, EndClearlyWithinBudget) {
  const BombCase& c = GetParam();
  const long baseline = normalInstallPeakKiB();
  GameWorld w;
  c.arm(w);
  Daemon d(w);

  const json resp = c.method == "install" ? d.install() : d.call("getStatus", w.address());
  const std::string failure = failureText(resp);
  if (c.want.empty()) {
    EXPECT_EQ(resp.value("ok", false), true) << resp.dump().substr(0, 2000);
    EXPECT_EQ(failure, "");
  } else {
    for (const auto& fragment : c.want) {
      EXPECT_NE(failure.find(fragment), std::string::npos)
          << "want \"" << fragment << "\" in: " << failure.substr(0, 2000);
    }
  }
  // Server text is cut before it reaches the front end or the log.
  EXPECT_LE(resp.dump().size(), 4096u);
  EXPECT_LE(d.log().size(), 64u * 1024) << d.log().substr(0, 4000);

  // Still answering, and within the memory budget.
  EXPECT_TRUE(d.status().contains("status"));
  const long peak = d.peakKiB();
  if (peak > 0) {
    EXPECT_LE(peak - baseline, kMemoryBudgetKiB)
        << "peak " << peak / 1024 << " MiB, a normal install " << baseline / 1024 << " MiB";
  }

  // The database is sound and holds no half-installed version.
  const fs::path db = d.proc.baseDir() / "content.db";
  if (fs::exists(db)) {
    EXPECT_EQ(
        runSqliteCli(db,
                     "PRAGMA integrity_check;\nSELECT COUNT(*) FROM ContentVersion "
                     "WHERE Hash IS NOT NULL;\nSELECT COUNT(*) FROM ContentVersion;\n"),
        "ok\n" + std::to_string(c.versionsAfter) + "\n" + std::to_string(c.versionsAfter) + "\n");
  } else {
    EXPECT_EQ(c.versionsAfter, 0);
  }
}

std::string laughs(int levels) {
  std::string y = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < levels; ++i) {
    y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
         repeat("*a" + std::to_string(i - 1) + ", ", 9) + "*a" + std::to_string(i - 1) + "]\n";
  }
  return y + "modules: *a" + std::to_string(levels - 1) + "\n";
}

const std::vector<BombCase> kBombs = {
    // "manifest.yml": a malformed one is ignored, a bomb fails the install.
    {"YamlHugeDocument",
     [](GameWorld& w) { useManifestYml(w, "modules:\n" + repeat("- a\n", 1'500'000)); },
     "install",
     {"manifest.yml: document of 6000009 bytes exceeds the limit of 1048576 bytes"}},
    {"YamlManyAliases",
     [](GameWorld& w) {
       useManifestYml(w, "m: &m Robust\nmodules: [" + repeat("*m, ", 20'000) + "*m]\n");
     },
     "install",
     {"manifest.yml: more than 10000 aliases"}},
    {"YamlNestedDeep",
     [](GameWorld& w) {
       useManifestYml(w, "modules: " + repeat("[", 5000) + repeat("]", 5000) + "\n");
     },
     "install",
     {"manifest.yml: nested deeper than 64 levels"}},
    // Aliases share their node: a billion laughs stays small and, not being a
    // list of names, is ignored like any other unusable module list.
    {"YamlBillionLaughsIsHarmless",
     [](GameWorld& w) { useManifestYml(w, laughs(9)); },
     "install",
     {},
     1},

    // The server info record.
    {"InfoRecordHuge",
     [](GameWorld& w) {
       serveInfo(w, "{\"build\":{\"version\":\"" + std::string(4 * kMiB, 'x') + "\"}}", true);
     },
     "getStatus",
     {"response body exceeds 1048576 bytes"}},
    {"InfoRecordNestedDeep",
     [](GameWorld& w) {
       serveInfo(w, "{\"build\":" + repeat("[", 300'000) + repeat("]", 300'000) + "}");
     },
     "getStatus",
     {"JSON nested deeper than 64 levels"}},
    {"InfoRecordLongNumber",
     [](GameWorld& w) {
       serveInfo(w, "{\"build\":{\"version\":" + std::string(900'000, '9') + "}}");
     },
     "getStatus",
     {"invalid JSON: ", "more bytes)"}},

    // The engine manifest: the content goes in first, the engine step fails.
    {"EngineManifestHuge",
     [](GameWorld& w) { serveEngineManifest(w, "{\"x\":\"" + std::string(9 * kMiB, 'x') + "\"}"); },
     "install",
     {"response body exceeds 8388608 bytes"},
     1},
    {"EngineManifestNestedDeep",
     [](GameWorld& w) {
       serveEngineManifest(w, "{\"1.0\":" + repeat("[", 2 * kMiB) + repeat("]", 2 * kMiB) + "}");
     },
     "install",
     {"JSON nested deeper than 64 levels"},
     1},
    {"EngineManifestManyValues",
     [](GameWorld& w) { serveEngineManifest(w, "{\"x\":[" + repeat("{},", 2'000'000) + "{}]}"); },
     "install",
     {"JSON document holds more than 1000000 values"},
     1},
    {"EngineManifestLongNumber",
     [](GameWorld& w) { serveEngineManifest(w, "{\"1.0\":" + std::string(5 * kMiB, '7') + "}"); },
     "install",
     {"more bytes)"},
     1},
    {"EngineVersionBlankPadded",
     [](GameWorld& w) { w.setBuild("engine_version", " .. "); },
     "install",
     {"Invalid engine version \" .. \""},
     1},

    // The content manifest.
    {"ManifestTextHuge",
     [](GameWorld& w) {
       w.useManifest();
       w.srv.on("GET", "/manifest", [](const RecordedRequest&) {
         return ResponseSpec{.body = "Zendro Content Manifest 1\n" + std::string(33 * kMiB, '\n')};
       });
     },
     "install",
     {"response body exceeds 33554432 bytes"}},
    {"ManifestPathWithNul",
     [](GameWorld& w) {
       w.useManifest();
       w.set([&] { w.content[std::string(1, '\0')] = "nul"; });
     },
     "install",
     {"invalid path in manifest: \"\\x00\""}},
};

INSTANTIATE_TEST_SUITE_P(Bombs, HostileDocuments, ::testing::ValuesIn(kBombs),
                         [](const auto& info) { return info.param.name; });

TEST(HostileRequestLines, NestedTooDeepAreAnsweredAndTheDaemonGoesOn) {
  GameWorld w;
  Daemon d(w);
  const std::vector<std::string> lines = {
      "{\"id\":1,\"method\":\"getStatus\",\"args\":" + repeat("[", 200'000) + repeat("]", 200'000) +
          "}",
      "{\"id\":" + repeat("{\"a\":", 60'000) + "1" + repeat("}", 60'000) +
          ",\"method\":\"getStatus\"}",
      std::string(1024 * 1024 - 1, '['),  // the longest line there may be, never closed
  };
  for (const auto& line : lines) {
    d.proc.send(line);
    auto resp = d.proc.responseFor(0, 20s);
    ASSERT_TRUE(resp) << "no answer to a line of " << line.size() << " bytes";
    EXPECT_EQ((*resp)["ok"], false);
    EXPECT_EQ((*resp)["error"]["message"], "invalid request: JSON nested deeper than 64 levels");
  }
  EXPECT_EQ(d.status()["status"], "download");
}

TEST(HostileAddresses, NulInTheServerAddressIsRefused) {
  GameWorld w;
  Daemon d(w);
  const json st = d.call("getStatus", w.address() + std::string(1, '\0') + "/evil")["result"];
  EXPECT_EQ(st["status"], "error");
  EXPECT_NE(st.value("message", "").find("it holds a NUL byte"), std::string::npos) << st.dump();
  EXPECT_EQ(w.count("/info"), 0);
  EXPECT_EQ(w.count("/"), 0);
}

TEST(HostileSecrets, PasswordsInConfiguredUrlsAreMasked) {
  GameWorld w;
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  Daemon d(w, {"ORVO_INFO_PROXY_BASE=http://proxyuser:Pr0xySecret@" + closed + "/",
               "ORVO_ENGINE_MANIFEST_URL=http://user:Man1festSecret@127.0.0.1:" +
                   std::to_string(w.srv.port()) + "/engines.json"});
  // Every candidate fails, then the info proxy is asked and fails too.
  const json st = d.call("getStatus", "http://" + closed)["result"];
  EXPECT_EQ(st["status"], "error");
  ASSERT_EQ(d.install()["ok"], true);
  const std::string log = d.log();
  EXPECT_EQ(log.find("Pr0xySecret"), std::string::npos) << log;
  EXPECT_EQ(log.find("Man1festSecret"), std::string::npos) << log;
  EXPECT_NE(log.find("proxyuser:***@"), std::string::npos) << log;
  EXPECT_NE(log.find("fetching engine manifest from: http://user:***@127.0.0.1"), std::string::npos)
      << log;
}

// A server that accepts and then sends nothing, before its headers or in the
// middle of its body, with the test-only stall limit of one second.
TEST(HostileStalls, SilentServersFailAfterTheStallLimit) {
  for (Fault fault : {Fault::StallBeforeHeaders, Fault::StallMidBody}) {
    GameWorld w;
    w.srv.on("GET", "/info", [fault](const RecordedRequest&) {
      return ResponseSpec{.body = std::string(1000, ' ') + "{}", .fault = fault, .faultAfter = 0};
    });
    Daemon d(w, {"ORVOD_TEST_STALL_SECONDS=1"});
    const auto start = std::chrono::steady_clock::now();
    const json st = d.call("getStatus", w.address(), 30s)["result"];
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st["status"], "error");
    EXPECT_NE(st.value("message", "").find("i/o timeout: no data received for 1 s"),
              std::string::npos)
        << st.dump();
    EXPECT_LT(took, 15s);
  }
}

// A script that starts the daemon under `limits` ("ulimit" arguments).
std::string limitedDaemon(const fs::path& dir, const std::string& limits) {
  const fs::path script = dir / "limited-orvod";
  writeFile(script,
            "#!/bin/sh\nulimit " + limits + " || exit 99\nexec '" + orvodBinary() + "' \"$@\"\n",
            0755);
  return script.string();
}

std::optional<std::pair<long, long>> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    long soft = 0, hard = 0;
    if (fields >> soft >> hard) return std::make_pair(soft, hard);
  }
  return std::nullopt;
}

TEST(HostileDescriptors, SoftLimitIsRaisedToTheHardOne) {
  GameWorld w;
  Daemon d(w, {}, {}, limitedDaemon(w.work.path(), "-S -n 64"));
  EXPECT_TRUE(d.status().contains("status"));
  auto limits = openFileLimits(d.proc.child().pid());
  if (!limits) GTEST_SKIP() << "no /proc/<pid>/limits here";
  EXPECT_GT(limits->second, 64);
  EXPECT_EQ(limits->first, limits->second);
}

// With a hard limit of a few dozen descriptors, requests to a server that
// never answers use them all: the requests that find none say so, and once
// the stall limit ends the others, a healthy server is reached again.
TEST(HostileDescriptors, RunningOutSaysSoAndPasses) {
#if defined(__SANITIZE_ADDRESS__)
  // The build with AddressSanitizer also carries UndefinedBehaviorSanitizer,
  // whose dynamic type check opens a pipe to probe memory: with no
  // descriptor left it takes a sound object for a broken one and halts.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  GameWorld w;
  TestHttpServer silent;
  silent.on("GET", "/info", [](const RecordedRequest&) {
    return ResponseSpec{.body = "{}", .fault = Fault::StallBeforeHeaders};
  });
  const std::string silentAddress = "http://127.0.0.1:" + std::to_string(silent.port());
  Daemon d(w, {"ORVOD_TEST_STALL_SECONDS=2"}, {}, limitedDaemon(w.work.path(), "-n 40"));

  constexpr int kRequests = 24;
  for (int id = 1; id <= kRequests; ++id) {
    d.proc.sendJson(
        {{"id", id}, {"method", "getStatus"}, {"args", {{"serverAddress", silentAddress}}}});
  }
  int outOfDescriptors = 0, stalled = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto resp =
        d.proc.nextMatching([](const json& m) { return m.value("type", "") == "response"; }, 30s);
    ASSERT_TRUE(resp) << "only " << i << " answers; " << d.proc.child().stderrText();
    const std::string message = (*resp)["result"].value("message", "");
    if (message.find("too many open files") != std::string::npos) {
      ++outOfDescriptors;
      EXPECT_EQ(message.find("connection refused"), std::string::npos) << message;
    } else if (message.find("no data received for 2 s") != std::string::npos) {
      ++stalled;
    } else {
      ADD_FAILURE() << "unexpected: " << message;
    }
  }
  EXPECT_GT(outOfDescriptors, 0);
  EXPECT_GT(stalled, 0);
  EXPECT_EQ(d.status()["status"], "download");
}

}  // namespace
}  // namespace orvod::test
