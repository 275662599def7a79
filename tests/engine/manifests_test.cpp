/*
 * Checks how versions are ordered, how manifests are decoded and how they are fetched with
 * retries. The first tests call the pure functions on literal input. ManifestFetchTest then points
 * the manifest URLs at a loopback server and gives the operation a clock that records pauses, so a
 * test can compare the exact retry schedule without waiting for it. The kind of error links the
 * two halves: an empty body is worth another attempt, while malformed text ends the fetch at once.
 */
#include "engine/manifests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/operation.h"
#include "engine/version_order.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/test_clock.h"

namespace orvod {
namespace {

using test::ResponseSpec;
using test::TestHttpServer;

// Parts compare as numbers, so 1.10.0 is above 1.9.3 because 10 > 9. Missing and empty parts count
// as 0, which makes 1.2 equal to 1.2.0 and 1..2 equal to 1.0.2. So do parts without a number and
// parts too large for 64 bits. Text around the number is ignored: release-2 equals 2.0, and
// 1.2.3-rc1 equals 1.2.3, so a pre-release does not sort below its release.
TEST(VersionOrder, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.3", 1}, {"1.9.3", "1.10.0", -1}, {"1.2", "1.2.0", 0},
      {"release-2", "2.0", 0}, {"release-1.2", "1.2", 0}, {"1.2.3-rc1", "1.2.3", 0},
      {"abc", "0", 0},         {"", "0.0", 0},          {"2", "10", -1},
      {"v1. 5", "1.5", 0},     {"1..2", "1.0.2", 0},     {"99999999999999999999", "0", 0},
      {"9223372036854775807", "-9223372036854775808", 1},
  };
  for (const auto& c : cases) {
    auto got = compareVersions(c.a, c.b);
    // Reduced to -1, 0 or 1 because the table fixes only the sign of the result, not its size.
    int sign = got > 0 ? 1 : (got < 0 ? -1 : 0);
    EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
  }
  // Sorted as text, 1.10 would come before 1.2; by number it belongs after 1.9.9.
  std::vector<std::string> v = {"1.10", "1.2", "0.9", "1.9.9", "2"};
  sortVersions(v);
  EXPECT_EQ(v, (std::vector<std::string>{"0.9", "1.2", "1.9.9", "1.10", "2"}));
}

TEST(ResolveModuleVersion, NewestNotNewerThanTheEngine) {
  ModuleManifest m;
  // Indexing the map is enough to create an empty entry; only the version names matter for the
  // choice.
  for (const char* v : {"0.5", "1.0", "1.2"}) m["Robust"].versions[v];
  // For engine 1.1 the candidates are 0.5 and 1.0, as 1.2 is newer, and the higher one wins. When
  // every version is newer, as for engine 0.4, the result is an empty string and not an error.
  EXPECT_EQ(resolveModuleVersion("Robust", "1.1", m), "1.0");
  EXPECT_EQ(resolveModuleVersion("Robust", "1.2", m), "1.2");  // equal fits
  EXPECT_EQ(resolveModuleVersion("Robust", "0.4", m), "");
  EXPECT_EQ(resolveModuleVersion("robust", "9", m), "");  // names are exact
}

// Member names match in any case ("PLATFORMS", "URL"), unknown members such as "extra" are
// skipped, and a null version becomes a build without platforms. A value of the wrong type is
// still an error. Reading ends with the first complete value, so the text behind it does no harm.
TEST(DecodeManifest, LenientMembersStrictShapes) {
  auto engine = decodeEngineManifest(R"({
    "0.9.1": {"Insecure": true, "date": "2024-01-01", "PLATFORMS": {
       "osx-arm64": {"URL": "https://x/e.zip", "Sha256": "AB", "sig": "s"}, "linux-x64": {}},
       "extra": [1]},
    "1.0.0": null
  } trailing garbage is ignored)");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  ASSERT_EQ(engine->size(), 2u);
  const auto& build = engine->at("0.9.1").platforms.at(std::string(kPlatformKey));
  EXPECT_EQ(build.url, "https://x/e.zip");
  EXPECT_EQ(build.sha256, "AB");
  EXPECT_EQ(build.sig, "s");
  EXPECT_TRUE(engine->at("0.9.1").insecure);
  EXPECT_TRUE(engine->at("1.0.0").platforms.empty());

  auto modules = decodeModuleManifest(R"({"Mod": {"versions": {"1.0": {"platforms": {}}}}})");
  ASSERT_TRUE(modules.ok());
  EXPECT_EQ(modules->at("Mod").versions.count("1.0"), 1u);

  auto null = decodeEngineManifest("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());

  // Three kinds are told apart: nothing but blanks is Eof, text that breaks off inside a value is
  // UnexpectedEof, and wrong syntax or a wrong type is Parse. The fetch tests below rely on the
  // difference between Eof and Parse.
  EXPECT_EQ(decodeEngineManifest("  \n").error().kind(), ErrorKind::Eof);
  EXPECT_EQ(decodeEngineManifest(R"({"1.0": {"platforms")").error().kind(),
            ErrorKind::UnexpectedEof);
  EXPECT_EQ(decodeEngineManifest("<html>").error().kind(), ErrorKind::Parse);
  EXPECT_EQ(decodeEngineManifest(R"({"1.0": {"platforms": "x"}})").error().kind(),
            ErrorKind::Parse);
  EXPECT_EQ(decodeEngineManifest(R"([1])").error().kind(), ErrorKind::Parse);
  // A number beyond a double's range is refused, not thrown.
  EXPECT_EQ(decodeEngineManifest(R"({"1.0": {"date": 1.0E288888888}})").error().kind(),
            ErrorKind::Parse);
  EXPECT_EQ(decodeModuleManifest(R"({"Mod": -1e400})").error().kind(), ErrorKind::Parse);
}

// Sets the URLs and the recording clock before each test body. Every test gets a new server and a
// new operation, so requests and pauses start from zero.
class ManifestFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.noProxies();
    env_.set("ORVO_ENGINE_MANIFEST_URL", server_.url("/manifest.json"));
    env_.set("ORVO_MODULES_MANIFEST_URL", server_.url("/modules.json"));
    ops_.setClock(clock_);
  }
  std::vector<long> pauses() const {
    std::vector<long> out;
    for (auto d : clock_.sleeps()) out.push_back(static_cast<long>(d.count()));
    return out;
  }

  test::ScopedEnv env_;
  TestHttpServer server_;
  test::TestClock clock_;  // pauses recorded, not waited
  OperationControl ops_{nullptr, nullptr};
};

// Attempts 1 and 2 break off after 5 bytes, at {"1.0, and the third delivers the whole body. The
// pause grows by 500 ms with each failure, hence 500 and 1000, and none follows the success.
TEST_F(ManifestFetchTest, TransientFailuresAndBusyStatusesAreRetried) {
  int calls = 0;
  const std::string body = R"({"1.0": {"platforms": {"osx-arm64": {"url": "u"}}}})";
  server_.on("GET", "/manifest.json", [&](const test::RecordedRequest&) {
    ResponseSpec r;
    r.body = body;
    ++calls;
    if (calls <= 2) {  // the first two bodies are cut off
      r.fault = test::Fault::CloseMidBody;
      r.faultAfter = 5;
    } else if (calls == 3) {
      r.status = 503;  // the status is not examined: this body is the manifest
    }
    return r;
  });
  auto m = getEngineManifest(ops_);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->at("1.0").platforms.at("osx-arm64").url, "u");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pauses(), (std::vector<long>{500, 1000}));
}

// Whatever body arrives is decoded, whatever the status: a valid manifest
// answered with 500 is the manifest, and an error page fails by decoding.
TEST_F(ManifestFetchTest, StatusIsNotExamined) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::size_t modules;
  };
  // The handler reads this variable by reference, so it must be set before the fetch in each
  // round.
  Case current;
  server_.on("GET", "/modules.json", [&](const test::RecordedRequest&) {
    return ResponseSpec{.status = current.status, .body = current.body};
  });
  const std::string valid = R"({"Mod": {"versions": {"1.0": {}}}})";
  // "{}" with status 404 is a valid manifest with no modules, so it succeeds with a size of 0.
  // Only the HTML body fails, and it fails without a pause even though its status is 503.
  for (const Case& c : {Case{500, valid, true, 1}, Case{404, "{}", true, 0},
                        Case{503, "<html>busy</html>", false, 0}}) {
    SCOPED_TRACE(c.status);
    clock_.clearSleeps();
    current = c;
    auto m = getModulesManifest(ops_);
    ASSERT_EQ(m.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(m->size(), c.modules);
    } else {
      EXPECT_EQ(m.error().kind(), ErrorKind::Parse);  // not retried
    }
    EXPECT_TRUE(pauses().empty());
  }
}

// The pause between attempts is taken on the operation: a cancel ends it
// at once instead of after up to two seconds.
TEST_F(ManifestFetchTest, CancelEndsARetryPauseAtOnce) {
  // SetUp installed the recording clock, whose pauses return at once; with it there would be no
  // wait left to cancel.
  ops_.setClock(realClock());
  std::atomic<int> calls{0};
  server_.on("GET", "/manifest.json", [&](const test::RecordedRequest&) {
    ++calls;
    return ResponseSpec{.body = ""};  // end of stream: retried after 500 ms
  });
  // Opened before the second thread starts, so that the cancel arrives while the operation is
  // running.
  OperationScope scope(ops_);
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The first pause lasts 500 ms. Cancelling about 50 ms after the request leaves roughly 450
    // ms, so a return within the 100 ms allowed below cannot come from the pause simply running
    // out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside the pause
    cancelledAt = std::chrono::steady_clock::now();
    ops_.cancel();
  });
  auto m = getEngineManifest(ops_);
  // Taken before the join, so that the time spent joining is not measured. `cancelledAt` is
  // written by the other thread and may be read only after the join.
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(m.error(), errAborted());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::milliseconds(100));
}

TEST_F(ManifestFetchTest, SyntaxErrorFailsAtOnceAndFiveFailuresGiveTheLast) {
  server_.on("GET", "/modules.json", [](const test::RecordedRequest&) {
    ResponseSpec r;
    r.body = "<html>bad gateway</html>";
    return r;
  });
  auto bad = getModulesManifest(ops_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Parse);
  EXPECT_TRUE(pauses().empty());

  server_.on("GET", "/manifest.json", [](const test::RecordedRequest&) {
    ResponseSpec r;
    r.body = "";  // empty: end of stream, retryable
    return r;
  });
  auto empty = getEngineManifest(ops_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ErrorKind::Eof);
  // Five attempts have four pauses between them, 500 ms times the number of failures so far; after
  // the fifth failure the last error is returned without another pause.
  EXPECT_EQ(pauses(), (std::vector<long>{500, 1000, 1500, 2000}));
}

// The cancel comes before the first attempt, so the check must happen ahead of the request and not
// just during a pause; the server sees nothing.
TEST_F(ManifestFetchTest, CancelledOperationStopsBeforeFetching) {
  OperationScope scope(ops_);
  ops_.cancel();
  EXPECT_EQ(getEngineManifest(ops_).error(), errAborted());
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ManifestUrls, EmptyVariablesUseTheDefaults) {
  test::ScopedEnv env;
  env.set("ORVO_ENGINE_MANIFEST_URL", "").set("ORVO_MODULES_MANIFEST_URL", "");
  // An empty variable counts as unset. The numbers are the lengths of the expected endings, 14 for
  // "/manifest.json" and 13 for "/modules.json", so a default URL shorter than that would make
  // substr throw.
  EXPECT_EQ(engineManifestUrl().substr(engineManifestUrl().size() - 14), "/manifest.json");
  EXPECT_EQ(modulesManifestUrl().substr(modulesManifestUrl().size() - 13), "/modules.json");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(engineManifestUrl().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace orvod
