#include "engine/manifests.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>

#include "bridge/operation.h"
#include "engine/versions.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace orvod {
namespace {

TEST(Versions, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.3", 1},  {"1.9.3", "1.10.0", -1}, {"1.2", "1.2.0", 0},
      {"release-2", "2.0", 0}, {"1.2", "release-1.2", 0}, {"1.2.3-rc1", "1.2.3", 0},
      {"abc", "0", 0},         {"abc", "", 0},           {"2.0.1", "2.0", 1},
      {"0.5", "1.1", -1},      {"1. 3", "1.3", 0},       {"99999999999999999999", "1", -1},
  };
  for (const auto& c : cases) {
    const auto got = compareVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(compareVersions("1.10.0", "1.9.3"), 1);
}

TEST(Versions, SortAndResolve) {
  std::vector<std::string> v = {"1.10", "1.2", "0.9", "1.9.9", "release-1.3", "1.2.0.1"};
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  sortVersions(v);
  EXPECT_EQ(v, (std::vector<std::string>{"0.9", "1.2", "1.2.0.1", "release-1.3", "1.9.9", "1.10"}));

  ModuleManifest m;
  for (const char* ver : {"0.5", "1.0", "1.2"}) m.modules["Mod"].versions[ver];
  EXPECT_EQ(resolveModuleVersion("Mod", "1.1", m), "1.0");
  EXPECT_EQ(resolveModuleVersion("Mod", "1.2.0", m), "1.2");  // equal fits
  EXPECT_EQ(resolveModuleVersion("Mod", "0.4", m), "");
  EXPECT_EQ(resolveModuleVersion("mod", "9", m), "");  // names are exact
}

TEST(ManifestDecode, CaseInsensitiveMembersAndEndOfInput) {
  auto e = decodeEngineManifest(
      R"({"2.1.0": {"Insecure": true, "DATE": "d", "Platforms": {"osx-arm64":
         {"URL": "http://x/e.zip", "Sha256": "AB", "sig": "s"}}}} trailing garbage)");
  ASSERT_TRUE(e) << e.error().message();
  const auto& rec = e->versions.at("2.1.0");
  EXPECT_TRUE(rec.insecure);
  EXPECT_EQ(rec.platforms.at("osx-arm64").url, "http://x/e.zip");
  EXPECT_EQ(rec.platforms.at("osx-arm64").sha256, "AB");

  auto m = decodeModuleManifest(R"({"Mod": {"Versions": {"1.0": {"platforms": {}}}}, "Bare": {}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->modules.at("Mod").versions.size(), 1u);
  EXPECT_TRUE(m->modules.at("Bare").versions.empty());

  auto null = decodeModuleManifest("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->modules.empty());
  EXPECT_EQ(decodeEngineManifest("  \n").error(), errEof());
  EXPECT_EQ(decodeEngineManifest(R"({"2.1.0": {"date": )").error(), errUnexpectedEof());
  EXPECT_TRUE(decodeEngineManifest("<html>oops</html>").error().is(ErrorKind::Parse));
}

class ManifestFetch : public ::testing::Test {
 protected:
  void SetUp() override { env.noProxies(); }
  test::ScopedEnv env;
  OperationControl ops{nullptr, [] { return net::newOperationClient(); }};
  test::TestHttpServer server;
  std::vector<std::chrono::milliseconds> sleeps;
  ManifestFetchOptions options{.isRetryable = {},
                               .sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
};

TEST_F(ManifestFetch, RetriesCutOffBodiesAndAcceptsAnyStatus) {
  std::atomic<int> calls{0};
  server.on("GET", "/modules.json", [&](const test::RecordedRequest&) {
    const int n = ++calls;
    if (n == 1) return test::ResponseSpec{.body = ""};
    if (n == 2) return test::ResponseSpec{.body = R"({"Mod": {"versions": )"};
    return test::ResponseSpec{.status = 500, .body = R"({"Mod": {"versions": {"1.0": {}}}})"};
  });
  env.set("ORVO_MODULES_MANIFEST_URL", server.url("/modules.json"));
  ::testing::internal::CaptureStderr();
  auto m = getModulesManifest(ops, options);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->modules.size(), 1u);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                           std::chrono::milliseconds(1000)}));
  EXPECT_NE(log.find("[orvod] fetching modules manifest from: " + server.url("/modules.json")),
            std::string::npos);
  EXPECT_NE(log.find("[orvod] modules manifest decode attempt 1/5 failed: EOF\n"), std::string::npos);
  EXPECT_NE(log.find("[orvod] modules manifest decode attempt 2/5 failed: unexpected EOF\n"),
            std::string::npos);
  EXPECT_NE(log.find("[orvod] modules manifest loaded: 1 modules\n"), std::string::npos);
}

TEST_F(ManifestFetch, SyntaxErrorFailsAtOnceAndEmptyVariableMeansDefault) {
  server.on("GET", "/manifest.json", [](const test::RecordedRequest&) {
    return test::ResponseSpec{.status = 404, .body = "<html>not found</html>"};
  });
  env.set("ORVO_ENGINE_MANIFEST_URL", server.url("/manifest.json"));
  auto e = getEngineManifest(ops, options);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(ErrorKind::Parse));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(server.requests().size(), 1u);

  env.set("ORVO_ENGINE_MANIFEST_URL", "");
  ops.Cancel();  // the default endpoint is never contacted in a test
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(getEngineManifest(ops, options).error(), errAborted());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "fetching engine manifest from: " + std::string(kDefaultEngineManifestUrl)),
            std::string::npos);
}

}  // namespace
}  // namespace orvod
