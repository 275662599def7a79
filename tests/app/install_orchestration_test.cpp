// The orchestration pieces that a server cannot reach through the daemon:
// builds without any content source, a closed database, and the engine
// version choice.
#include <gtest/gtest.h>

#include "app/engine_override.h"
#include "app/install.h"
#include "app/service.h"
#include "content/install_fixture.h"

namespace orvod {
namespace {

TEST(EnsureContentVersion, NeedsADatabaseAndAContentSource) {
  test::TempDir dir;
  auto svc = newService(dir.path() / "base", [](const ProgressPayload&) {});
  BuildInfo build;
  build.engine_version = "1.0";
  build.manifest_url = "http://127.0.0.1:1/manifest";  // one endpoint alone does not count
  // The closed database is reported first, although this build has no usable source either; the
  // same call gives the other error once ensureDb has run.
  auto closed = ensureContentVersion(*svc, build, InstallHooks{});
  EXPECT_EQ(closed.error().message(), "Database not initialized");

  ASSERT_TRUE(ensureDb(*svc).ok());
  auto none = ensureContentVersion(*svc, build, InstallHooks{});
  EXPECT_EQ(none.error().message(), "Server did not provide download URL");
  // The flow that also covers the engine must pass the content error on unchanged, so callers see
  // one message whichever way they came.
  auto viaFlow = ensureContentAndEngine(*svc, build, InstallHooks{});
  EXPECT_EQ(viaFlow.error().message(), "Server did not provide download URL");
}

TEST(EngineOverride, LatestVersionAndActiveFlag) {
  EngineManifest m;
  EXPECT_EQ(latestEngineVersion(m), "");
  // Only the keys matter here. Version parts compare as numbers: 10 is above 9, so "1.10.0" wins,
  // while plain string order would pick "1.9.3".
  for (const char* v : {"1.9.3", "1.10.0", "0.99", "1.2"}) m[v];
  EXPECT_EQ(latestEngineVersion(m), "1.10.0");

  struct Case {
    std::optional<std::string> override;
    std::optional<std::string> latest;
    bool active;
  };
  // A blank override counts as none, and one with spaces around it still counts. The latest flag
  // is taken literally: "1" turns it on, but "true" and " 1" do not.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {" \t", std::nullopt, false},
      {" 2.0 ", std::nullopt, true},       {std::nullopt, "true", false},
      {std::nullopt, "1", true},           {std::nullopt, " 1", false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv o("ORVO_ENGINE_VERSION_OVERRIDE", c.override);
    test::ScopedEnv l("ORVO_ENGINE_VERSION_LATEST", c.latest);
    EXPECT_EQ(engineOverrideActive(), c.active)
        << c.override.value_or("-") << "/" << c.latest.value_or("-");
  }

  test::TempDir dir;
  auto svc = newService(dir.path() / "base", [](const ProgressPayload&) {});
  // The override is trimmed before it replaces "2.0", so the newline and spaces never reach the
  // engine version; the build's own version stays "v".
  test::ScopedEnv o("ORVO_ENGINE_VERSION_OVERRIDE", " 3.1 \n");
  BuildInfo build;
  build.engine_version = "2.0";
  build.version = "v";
  const BuildInfo out = applyEngineOverride(svc->ops(), build);
  EXPECT_EQ(out.engine_version, "3.1");
  EXPECT_EQ(out.version, "v");
}

}  // namespace
}  // namespace orvod
