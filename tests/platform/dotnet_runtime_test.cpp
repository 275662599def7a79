/*
 * Tests finding, downloading and choosing the .NET runtime that a client assembly needs. The
 * version is read from the runtimeconfig.json beside the assembly and selects both the download
 * address and the directory <engine>/dotnet/<version>. ensureDotnetRuntime returns the host in
 * that directory, downloading and unpacking an archive if it is missing; resolveDotnetRuntime
 * wraps it and turns to the system's dotnet when it fails. The tests write a configuration first,
 * since without a version nothing else can happen, and then check the result, the requests made,
 * the progress events and what remains on disk.
 */
#include "platform/dotnet_runtime.h"

#include <gtest/gtest.h>

#include "platform_fixture.h"

namespace orvod::platform {
namespace {

using test::RecordedRequest;
using test::ResponseSpec;
using test::writeFile;
namespace fs = std::filesystem;

// The assembly itself is not created: only its path matters, because the code under test derives
// the configuration's path from it.
class DotnetRuntimeTest : public test::PlatformTest {
 protected:
  fs::path dll() const { return dir / "client" / "Zendro.Client.dll"; }
  fs::path engine() const { return dir / "engines" / "1.2.3"; }
  // For "8.0.1" this gives /dotnet/Runtime/8.0.1/dotnet-runtime-8.0.1-osx-arm64.tar.gz: the
  // version appears twice, as a directory and in the file name.
  std::string runtimeUrlPath(const std::string& v) const {
    return "/dotnet/Runtime/" + v + "/dotnet-runtime-" + v + "-osx-arm64.tar.gz";
  }

  void writeConfig(const std::string& json) const {
    writeFile(dir / "client" / "Zendro.Client.runtimeconfig.json", json);
  }
  // Uses the single "framework" form; the version is inserted unescaped, so it must not contain
  // quotes or backslashes.
  void configFor(const std::string& version) const {
    writeConfig(R"({"runtimeOptions":{"framework":{"name":"Microsoft.NETCore.App","version":")" +
                version + "\"}}}");
  }

  // A runtime archive laid out like the real one: the host at the top.
  std::string runtimeArchive(bool withHost = true) const {
    std::string files = "shared/Microsoft.NETCore.App/8.0.1/System.Runtime.dll";
    sh("mkdir -p rt/shared/Microsoft.NETCore.App/8.0.1 && echo lib > rt/" + files);
    // Without the host the archive still unpacks correctly, which separates "unpacked but
    // unusable" from a damaged archive.
    if (withHost) sh("printf '#!/bin/sh\\n' > rt/dotnet && chmod 755 rt/dotnet");
    // With -C rt and "." the entries are relative to rt, so dotnet lands directly in the directory
    // the archive is unpacked into.
    sh("tar -czf rt.tar.gz -C rt .");
    return test::readFile(work() / "rt.tar.gz");
  }

  // Both the success and the failure tests register the archive here; until this is called, the
  // version's address answers 404.
  void serveRuntime(const std::string& version, const std::string& data, bool withLength) {
    route(api, runtimeUrlPath(version), [data, withLength](const RecordedRequest&) {
      ResponseSpec s;
      s.body = data;
      s.omitContentLength = !withLength;
      return s;
    });
  }

  // Placed in the fixture's bin directory with execute permission, where the fallback is expected
  // to find it.
  void fakeSystemDotnet() const { writeFile(binDir() / "dotnet", "#!/bin/sh\n", 0755); }
};

TEST_F(DotnetRuntimeTest, ReadsTheNetCoreAppVersion) {
  struct Case {
    const char* name;
    const char* json;
    const char* version;  // nullptr: "Runtime framework version not found"
  };
  // The rows fix the order of the search: entries of "frameworks" first, then "framework". In the
  // first row 8.0.1 therefore wins over 6.0.0. An entry with another name or an empty version is
  // passed over, so the third row goes on to 7.0.5. Keys match in any letter case, but the
  // framework's name has to match exactly.
  const Case cases[] = {
      {"frameworks before framework",
       R"({"runtimeOptions":{"frameworks":[{"name":"Microsoft.NETCore.App","version":"8.0.1"}],
           "framework":{"name":"Microsoft.NETCore.App","version":"6.0.0"}}})",
       "8.0.1"},
      {"another framework listed first",
       R"({"runtimeOptions":{"frameworks":[{"name":"Microsoft.AspNetCore.App","version":"9.0.0"},
           {"name":"Microsoft.NETCore.App","version":"8.0.2"}]}})",
       "8.0.2"},
      {"empty version skipped",
       R"({"runtimeOptions":{"frameworks":[{"name":"Microsoft.NETCore.App","version":""}],
           "framework":{"name":"Microsoft.NETCore.App","version":"7.0.5"}}})",
       "7.0.5"},
      {"single framework", R"({"runtimeOptions":{"tfm":"net8.0","framework":
           {"name":"Microsoft.NETCore.App","version":"8.0.0"}}})",
       "8.0.0"},
      {"keys in another letter case",
       R"({"RuntimeOptions":{"Framework":{"Name":"Microsoft.NETCore.App","Version":"8.0.3"}}})",
       "8.0.3"},
      {"name must match exactly",
       R"({"runtimeOptions":{"framework":{"name":"microsoft.netcore.app","version":"8.0.0"}}})",
       nullptr},
      {"only empty versions",
       R"({"runtimeOptions":{"frameworks":[{"name":"Microsoft.NETCore.App","version":""}]}})",
       nullptr},
      {"no runtime options", R"({})", nullptr},
  };
  for (const auto& c : cases) {
    writeConfig(c.json);
    auto v = readRuntimeVersion(dll());
    if (c.version) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().message();
      EXPECT_EQ(*v, c.version) << c.name;
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().message(), "Runtime framework version not found") << c.name;
    }
  }
}

TEST_F(DotnetRuntimeTest, ConfigFileNextToTheAssemblyAndItsErrors) {
  // A ".dll" ending is replaced, and a name without it just gets the suffix. The comparison is
  // case-sensitive, so "App.DLL" keeps its ending.
  EXPECT_EQ(runtimeConfigPath("/e/Zendro.Client.dll"), "/e/Zendro.Client.runtimeconfig.json");
  EXPECT_EQ(runtimeConfigPath("/e/Zendro.Client"), "/e/Zendro.Client.runtimeconfig.json");
  EXPECT_EQ(runtimeConfigPath("/e/App.DLL"), "/e/App.DLL.runtimeconfig.json");

  // No configuration has been written yet, so this is the missing-file case; the order of the two
  // halves of the test matters.
  auto missing = readRuntimeVersion(dll());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(missing.error().message().find("Zendro.Client.runtimeconfig.json"), std::string::npos);

  // Truncated JSON is reported as a parse error, distinct from a readable file that names no
  // version.
  writeConfig("{\"runtimeOptions\":");
  auto broken = readRuntimeVersion(dll());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Parse);
}

TEST_F(DotnetRuntimeTest, PresentHostMeansNoDownloadAndNoEvent) {
  configFor("8.0.1");
  // The presence of this one file decides: the rest of the runtime is absent here and still
  // nothing is downloaded.
  const fs::path host = engine() / "dotnet" / "8.0.1" / "dotnet";
  writeFile(host, "#!/bin/sh\n", 0755);
  auto got = ensureDotnetRuntime(ops, dll(), engine());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, host);
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(DotnetRuntimeTest, DownloadsAndUnpacksThePrivateRuntime) {
  configFor("8.0.1");
  const std::string data = runtimeArchive();
  serveRuntime("8.0.1", data, true);

  auto got = ensureDotnetRuntime(ops, dll(), engine());
  ASSERT_TRUE(got.ok()) << got.error().message();
  const fs::path root = engine() / "dotnet" / "8.0.1";
  EXPECT_EQ(*got, root / "dotnet");
  // The host is going to be started, so its execute bit must survive unpacking.
  EXPECT_EQ(fs::status(*got).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::exists(root / "shared/Microsoft.NETCore.App/8.0.1/System.Runtime.dll"));
  // The archive is removed after unpacking and does not stay in the runtime's directory.
  EXPECT_FALSE(fs::exists(root / "dotnet-runtime-8.0.1-osx-arm64.tar.gz"));
  EXPECT_EQ(pathsRequested(api), std::vector<std::string>{runtimeUrlPath("8.0.1")});
  EXPECT_EQ(findDotnetRoot(engine()), root);

  auto evs = events();
  // At least three: the announcement with a message, one or more byte-count events without one,
  // and the extraction notice.
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs.front().stage, "downloading-runtime");
  EXPECT_EQ(evs.front().message, "Скачивание .NET Runtime");
  EXPECT_EQ(evs.back().stage, "extracting-runtime");
  EXPECT_EQ(evs.back().message, "Распаковка .NET Runtime");
  // With extraction last, the event before it is the final byte count, which must have reached the
  // full size and 100 percent.
  const auto& last = evs[evs.size() - 2];
  EXPECT_EQ(last.stage, "downloading-runtime");
  EXPECT_TRUE(last.message.empty());
  EXPECT_EQ(last.percent, 100);
  EXPECT_EQ(last.downloaded, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(last.total, static_cast<std::int64_t>(data.size()));

  // The second launch finds the host.
  clearRecords();
  ASSERT_TRUE(ensureDotnetRuntime(ops, dll(), engine()).ok());
  EXPECT_TRUE(events().empty());
  // Still 1, the download made by the first call: the server's record was not reset, so a second
  // download would show as 2.
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(DotnetRuntimeTest, DownloadWithoutLengthReportsNoPercent) {
  configFor("8.0.1");
  const std::string data = runtimeArchive();
  serveRuntime("8.0.1", data, false);
  ASSERT_TRUE(ensureDotnetRuntime(ops, dll(), engine()).ok());
  int byteEvents = 0;
  for (const auto& e : eventsOf("downloading-runtime")) {
    // The opening announcement has no byte count and says nothing about percentages, so it is left
    // out.
    if (!e.downloaded) continue;
    ++byteEvents;
    EXPECT_FALSE(e.percent.has_value());
    EXPECT_EQ(e.total, 0);
  }
  // Keeps the loop from passing without having checked a single byte event.
  EXPECT_GT(byteEvents, 0);
}

TEST_F(DotnetRuntimeTest, ArchiveWithoutHost) {
  configFor("8.0.1");
  serveRuntime("8.0.1", runtimeArchive(false), true);
  auto got = ensureDotnetRuntime(ops, dll(), engine());
  ASSERT_FALSE(got.ok());
  // A clean unpack is not taken as success: the host is looked for again, and the error gives the
  // path where it should have been.
  EXPECT_EQ(got.error().message(), "dotnet runtime not found after install: " +
                                       (engine() / "dotnet" / "8.0.1" / "dotnet").string());
}

TEST_F(DotnetRuntimeTest, FailedDownloadFallsBackToTheSystemDotnet) {
  configFor("8.0.1");  // nothing served: every attempt gets 404
  fakeSystemDotnet();
  testing::internal::CaptureStderr();
  auto got = resolveDotnetRuntime(ops, dll(), engine());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, binDir() / "dotnet");
  // The cause nests two layers, the runtime version outside and the HTTP status with its address
  // inside, and the log line repeats it whole.
  const std::string cause =
      "не удалось скачать .NET Runtime 8.0.1: download failed: 404 Not Found (" +
      api.url(runtimeUrlPath("8.0.1")) + ")";
  EXPECT_NE(log.find("[orvod] bundled dotnet unavailable (" + cause +
                     "), using system dotnet: " + (binDir() / "dotnet").string() + "\n"),
            std::string::npos)
      << log;
}

TEST_F(DotnetRuntimeTest, WithoutSystemDotnetTheHintWrapsTheCause) {
  configFor("8.0.1");
  auto got = resolveDotnetRuntime(ops, dll(), engine());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "не удалось скачать .NET Runtime 8.0.1: download failed: 404 Not Found (" +
                api.url(runtimeUrlPath("8.0.1")) +
                ") (установите .NET Runtime или нажмите «ОБНОВИТЬ»)");
  // Adding the hint changes the text only; the kind of the original failure is kept for callers
  // that branch on it.
  EXPECT_EQ(got.error().kind(), ErrorKind::Http);

  // A missing configuration is the cause as it is.
  fs::remove(dir / "client" / "Zendro.Client.runtimeconfig.json");
  auto noConfig = resolveDotnetRuntime(ops, dll(), engine());
  ASSERT_FALSE(noConfig.ok());
  // Only the end is compared, because the message starts with a path that differs from run to run.
  EXPECT_TRUE(noConfig.error().message().ends_with(
      "runtimeconfig.json: No such file or directory (установите .NET Runtime или нажмите "
      "«ОБНОВИТЬ»)"))
      << noConfig.error().message();
}

// A runtime that could not be downloaded or unpacked leaves no root behind:
// no archive, no partial files. Too little space is known before the download.
TEST_F(DotnetRuntimeTest, FailuresLeaveNoRuntimeRoot) {
  const fs::path root = engine() / "dotnet" / "8.0.1";
  struct Case {
    const char* name;
    std::string served;  // empty: nothing served (404)
    const char* freeBytes;
    std::string messageStart;
  } cases[] = {
      {"not found", "", nullptr, "не удалось скачать .NET Runtime 8.0.1: download failed: 404"},
      {"not an archive", std::string(5000, 'x'), nullptr, ""},
      {"too little space", runtimeArchive(), "1000",
       "не удалось скачать .NET Runtime 8.0.1: Not enough disk space: 0.02 GB needed, 0.00 GB "
       "free on " +
           root.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the setting made for one row does not carry over to
    // another.
    test::ScopedEnv played;
    if (c.freeBytes) played.set("ORVOD_TEST_FREE_BYTES", c.freeBytes);
    configFor("8.0.1");
    if (!c.served.empty()) serveRuntime("8.0.1", c.served, true);
    auto got = ensureDotnetRuntime(ops, dll(), engine());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().message().starts_with(c.messageStart)) << got.error().message();
    EXPECT_FALSE(fs::exists(root));
    // Only the version's own directory is removed; its parent, which may hold other versions,
    // stays.
    EXPECT_TRUE(fs::exists(engine() / "dotnet"));
  }
}

TEST_F(DotnetRuntimeTest, CancelledDownloadKeepsItsKindAndStillFallsBack) {
  configFor("8.0.1");
  (void)ops.beginOperation();
  // Cancelled before the call, so the download must stop without sending a request.
  ops.cancel();
  auto got = resolveDotnetRuntime(ops, dll(), engine());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Aborted);
  EXPECT_TRUE(api.requests().empty());

  // The cancel is still in effect here, yet the system's dotnet is returned: the fallback does not
  // look at why the download failed.
  fakeSystemDotnet();
  auto fallback = resolveDotnetRuntime(ops, dll(), engine());
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(*fallback, binDir() / "dotnet");
}

// The version comes from the server's client files: it must not lead the
// runtime, or its download, out of the engine's "dotnet" directory.
TEST_F(DotnetRuntimeTest, VersionThatClimbsOutIsRefused) {
  // Taken from <engine>/dotnet, the first value climbs over 1.2.3 and engines to <dir>/outside,
  // the second ends at <engine>/x and ".." at the engine itself. The last would stay inside the
  // directory but add a query to the download address.
  for (const char* version : {"../../../outside", "8.0.1/../../x", "..", "8.0.1?x=1"}) {
    configFor(version);
    auto got = ensureDotnetRuntime(ops, dll(), engine());
    ASSERT_FALSE(got.ok()) << version;
    EXPECT_EQ(got.error().message(),
              std::string("invalid runtime framework version: \"") + version + "\"");
  }
  EXPECT_TRUE(api.requests().empty());
  // Not even the engine's parent directory exists, so the version is refused before anything is
  // created on disk.
  EXPECT_FALSE(fs::exists(dir / "engines"));
  EXPECT_FALSE(fs::exists(dir / "outside"));
}

TEST_F(DotnetRuntimeTest, FindsTheFirstRootWithAHost) {
  EXPECT_FALSE(findDotnetRoot(engine()).has_value());
  // In name order the entries are 0-file, 6.0.0, 8.0.1 and 9.0.0. The first is no directory and
  // the second has no host, so 8.0.1 is the answer: the first match, not the newest version.
  fs::create_directories(engine() / "dotnet" / "6.0.0");
  writeFile(engine() / "dotnet" / "0-file", "x");
  writeFile(engine() / "dotnet" / "8.0.1" / "dotnet", "x", 0755);
  writeFile(engine() / "dotnet" / "9.0.0" / "dotnet", "x", 0755);
  EXPECT_EQ(findDotnetRoot(engine()), engine() / "dotnet" / "8.0.1");
}

TEST(DotnetRuntimeUrlTest, BuiltInAndOverridden) {
  test::ScopedEnv env;
  // A value set in the developer's environment would replace the built-in address expected next.
  env.unset(std::string(kDotnetBaseEnv));
  EXPECT_EQ(dotnetRuntimeUrl("8.0.1"),
            "https://builds.dotnet.microsoft.com/dotnet/Runtime/8.0.1/"
            "dotnet-runtime-8.0.1-osx-arm64.tar.gz");
  // The surrounding spaces and the trailing slash are dropped, so the joined address has neither a
  // blank nor a double slash.
  env.set(std::string(kDotnetBaseEnv), " http://127.0.0.1:9/mirror/ ");
  EXPECT_EQ(dotnetRuntimeUrl("8.0.1"),
            "http://127.0.0.1:9/mirror/dotnet/Runtime/8.0.1/dotnet-runtime-8.0.1-osx-arm64.tar.gz");
}

}  // namespace
}  // namespace orvod::platform
