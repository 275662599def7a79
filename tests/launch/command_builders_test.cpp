// Launch-mode commands built from one launch record, and the loader lookup.
#include "launch/command_builders.h"

#include <gtest/gtest.h>

#include "launch/fake_client.h"
#include "launch/game_process_slot.h"
#include "launch/launch_modes.h"
#include "launch/loader_assets.h"
#include "launch/supervisor.h"
#include "support/scoped_env.h"

namespace orvod::launch {
namespace {

namespace fs = std::filesystem;

// One launch record and one build context, with paths below a temporary directory. The constructor
// creates none of the files they name, so a test decides by what it writes how far a builder gets.
class BuildersTest : public ::testing::Test {
 protected:
  BuildersTest() {
    cfg.engineDir = (dir / "engines/1.0").string();
    cfg.dllPath =
        (dir / "engines/1.0/Orvo Haven.app/Contents/Resources/Zendro.Client.dll").string();
    cfg.enginePath = (dir / "engines/1.0/Orvo Haven.app/Contents/MacOS/ORVO").string();
    cfg.dotnetPath = (dir / "runtime/dotnet").string();
    cfg.args = {"--username", "P", "--launcher"};
    // The second entry is an old value that the direct and native commands must override with a
    // later entry.
    cfg.env = {"PATH=/usr/bin:/bin", "ORVO_LOADER_CONTENT_VERSION=stale"};
    cfg.logDir = (dir / "logs").string();
    cfg.versionId = 42;
    ctx.contentDbPath = (dir / "content.db").string();
    ctx.contentCacheDir = (dir / "content-cache").string();
    // Writes no files. It notes the call and returns materializeError as it is at that moment, so
    // a test can set the error after construction; left at its default it means success.
    ctx.materializeAllContent = [this](std::int64_t id, const std::string& target) {
      written.push_back(std::to_string(id) + " " + target);
      return materializeError;
    };
  }

  test::TempDir dir;
  LaunchConfig cfg;
  BuildContext ctx;
  std::vector<std::string> written;
  Error materializeError;
};

TEST_F(BuildersTest, CommandsPerMode) {
  // The direct and extract builders look for the assembly and the native builder for the program,
  // so both must exist here.
  test::writeFile(cfg.dllPath, "assembly");
  test::writeFile(cfg.enginePath, "exe", 0755);
  const auto resources = fs::path(cfg.dllPath).parent_path().string();
  // The version id names the directory below the content cache.
  const auto contentDir = (dir / "content-cache/42").string();
  const auto base = cfg.env;
  const auto args = cfg.args;

  auto direct = buildDirectCmd(ctx, cfg);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  // The host takes the assembly as its first argument, ahead of the client's own, and runs in the
  // assembly's directory. The new variables are appended, so the version 42 follows the stale one.
  EXPECT_EQ(*direct,
            (LaunchCommand{cfg.dotnetPath,
                           {cfg.dllPath, "--username", "P", "--launcher"},
                           resources,
                           {base[0], base[1], "ORVO_LOADER_CONTENT_DB=" + ctx.contentDbPath,
                            "ORVO_LOADER_CONTENT_VERSION=42", "DOTNET_MULTILEVEL_LOOKUP=0"}}));

  auto extract = buildExtractCmd(ctx, cfg);
  ASSERT_TRUE(extract.ok()) << extract.error().message();
  // This mode hands over the content as a directory through "--mount-dir", so the builder adds no
  // database or version variables.
  EXPECT_EQ(*extract, (LaunchCommand{
                          cfg.dotnetPath,
                          {cfg.dllPath, "--username", "P", "--launcher", "--mount-dir", contentDir},
                          resources,
                          {base[0], base[1], "DOTNET_MULTILEVEL_LOOKUP=0"}}));
  // The content is written once, to the same directory that the command passes to the client.
  EXPECT_EQ(written, std::vector<std::string>{"42 " + contentDir});

  auto native = buildNativeExeCmd(ctx, cfg);
  ASSERT_TRUE(native.ok()) << native.error().message();
  // The program starts by itself: no assembly argument, no DOTNET_ variable, and its own directory
  // to run in.
  EXPECT_EQ(*native,
            (LaunchCommand{cfg.enginePath,
                           args,
                           fs::path(cfg.enginePath).parent_path().string(),
                           {base[0], base[1], "ORVO_LOADER_CONTENT_DB=" + ctx.contentDbPath,
                            "ORVO_LOADER_CONTENT_VERSION=42"}}));

  // Building again gives the same command: the record was left alone.
  EXPECT_EQ(cfg.env, base);
  EXPECT_EQ(cfg.args, args);
  // Had the first build appended to the record, this command would carry its variables twice.
  EXPECT_EQ(*buildDirectCmd(ctx, cfg), *direct);
}

TEST_F(BuildersTest, BuilderErrors) {
  // No runtime: refused even though the assembly exists.
  test::writeFile(cfg.dllPath, "assembly");
  auto noRuntime = cfg;
  // Changes a copy, so that cfg still has its runtime for the checks further down.
  noRuntime.dotnetPath.clear();
  EXPECT_EQ(buildDirectCmd(ctx, noRuntime).error().message(), "dotnet runtime not available");
  EXPECT_EQ(buildExtractCmd(ctx, noRuntime).error().message(), "dotnet runtime not available");
  // A runtime missing for want of disk space says so, with its kind; other
  // causes stay in the log.
  noRuntime.dotnetError = Error(ErrorKind::Io, "read x: Input/output error");
  EXPECT_EQ(buildDirectCmd(ctx, noRuntime).error().message(), "dotnet runtime not available");
  noRuntime.dotnetError = Error(ErrorKind::DiskFull, "write /r/x: No space left on device");
  // Both builders must keep the kind as well as the text, so that a full disk can still be told
  // from other causes.
  for (const auto& built : {buildDirectCmd(ctx, noRuntime), buildExtractCmd(ctx, noRuntime)}) {
    EXPECT_EQ(built.error(), Error(ErrorKind::DiskFull,
                                   "dotnet runtime not available: write /r/x: No space left on "
                                   "device"));
  }

  // The runtime is set again here, so the builders get past that check and stop at the assembly.
  auto noDll = cfg;
  noDll.dllPath = (dir / "missing.dll").string();
  EXPECT_EQ(buildDirectCmd(ctx, noDll).error().message(), "DLL not found: " + noDll.dllPath);
  EXPECT_EQ(buildExtractCmd(ctx, noDll).error().message(), "DLL not found: " + noDll.dllPath);

  // The error's kind passes through unchanged while its text gains a prefix, so an abort is still
  // recognisable as one.
  materializeError = Error(ErrorKind::Aborted, "aborted");
  auto failed = buildExtractCmd(ctx, cfg);
  EXPECT_EQ(failed.error(), Error(ErrorKind::Aborted, "materialize failed: aborted"));

  // This test does not write the program, so the lookup fails and names the path it tried.
  EXPECT_EQ(buildNativeExeCmd(ctx, cfg).error().message(),
            "native executable not found: " + cfg.enginePath);
}

TEST_F(BuildersTest, NativePathAvoidsTheDotnetHost) {
  // "dotnet" counts in any letter case, in the directory ("DotNet/host") or in the file name
  // ("bin/DOTNET.EXE"). Such a path is swapped for Zendro.Client.exe in the engine directory, or
  // refused if that is missing. "bin/game" is used as it is.
  struct Case {
    std::string enginePath;
    bool clientExe;
    std::string want;  // a path, or the error text
  } cases[] = {
      {"dotnet/dotnet", true, "Zendro.Client.exe"},
      {"DotNet/host", true, "Zendro.Client.exe"},
      {"bin/DOTNET.EXE", true, "Zendro.Client.exe"},
      {"dotnet/dotnet", false, "Zendro.Client.exe not found (only dotnet host present)"},
      {"bin/game", false, "bin/game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enginePath);
    // A new engine directory per case, or the Zendro.Client.exe of an earlier case would be found
    // by the later ones.
    test::TempDir engine;
    auto rec = cfg;
    rec.engineDir = engine.path().string();
    rec.enginePath = (engine / c.enginePath).string();
    test::writeFile(rec.enginePath, "x", 0755);
    if (c.clientExe) test::writeFile(engine / "Zendro.Client.exe", "x", 0755);
    auto got = resolveNativeExePath(rec);
    // A space marks an error text, so an expected path in the table must not contain one.
    if (c.want.find(' ') != std::string::npos) {
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, (engine / c.want).string());
    }
  }
}

// Goes from the weakest source to the strongest: the directory beside the application, then
// ORVO_LOADER_DIR, then ORVO_LOADER_DLL.
TEST(LoaderAssetsTest, FirstMatchWins) {
  test::TempDir dir;
  // The program itself is not created: its path alone leads up from Contents/MacOS to "app", where
  // "orvo-loader" lies.
  const auto exe = (dir / "app/Contents/MacOS/orvod").string();
  test::writeFile(dir / "app/orvo-loader/ORVO.Loader.dll", "x");
  test::writeFile(dir / "elsewhere/ORVO.Loader.dll", "x");
  test::ScopedEnv env;
  // These variables outrank the search beside the program, so values from the machine running the
  // test would change the result.
  env.unset("ORVO_LOADER_DLL").unset("ORVO_LOADER_PUBKEY").unset("ORVO_LOADER_DIR");

  auto beside = findLoaderAssetsFor(exe);
  EXPECT_TRUE(beside.present);
  EXPECT_EQ(beside.loaderDll, (dir / "app/orvo-loader/ORVO.Loader.dll").string());
  // No key file was written: the key path follows from the assembly's directory, and "present"
  // speaks for the assembly alone.
  EXPECT_EQ(beside.keyPath, (dir / "app/orvo-loader/signing_key").string());
  // Without a program path and without the variables there is no place left to search.
  EXPECT_FALSE(findLoaderAssetsFor(std::nullopt).present);

  // A loader directory without the assembly: absent, whatever lies beside us.
  env.set("ORVO_LOADER_DIR", (dir / "empty").string());
  EXPECT_FALSE(findLoaderAssetsFor(exe).present);
  env.set("ORVO_LOADER_DIR", (dir / "elsewhere").string());
  auto fromDir = findLoaderAssetsFor(exe);
  EXPECT_TRUE(fromDir.present);
  EXPECT_EQ(fromDir.keyPath, (dir / "elsewhere/signing_key").string());

  // An explicit assembly counts as present without looking.
  env.set("ORVO_LOADER_DLL", "/nowhere/L.dll");
  auto explicitDll = findLoaderAssetsFor(exe);
  EXPECT_TRUE(explicitDll.present);
  EXPECT_EQ(explicitDll.loaderDll, "/nowhere/L.dll");
  // The key is not derived from the assembly's directory here, nor taken from ORVO_LOADER_DIR,
  // which is still set. With an explicit assembly it stays empty unless it is given too.
  EXPECT_EQ(explicitDll.keyPath, "");
}

// Takes a record the whole way, from the builder through the supervisor to a real process that
// writes down what it received.
TEST_F(BuildersTest, DirectModeStartsTheHostWithTheAssembly) {
  test::writeFile(cfg.dllPath, "assembly");
  // The script plays the runtime host. It records its own path as the first "arg", so the assembly
  // comes second.
  auto host = test::makeFakeClient(dir.path(), test::ClientBehaviour::Exit0, "dotnet.sh");
  cfg.dotnetPath = host.script.string();
  auto sink = test::EventSink::make();
  // Declared in the order they build on each other. C++ destroys them in reverse, so none outlives
  // the object it was made from.
  GameProcessSlot slot;
  GameSupervisor supervisor(slot, sink->fn());
  LaunchModes modes(ctx, supervisor);

  ASSERT_TRUE(modes.launchModeDirect(cfg).ok());
  // The script moves its record into place before it exits, so after this event the record is
  // complete.
  ASSERT_TRUE(sink->waitFor("game-exited"));
  const auto record = test::readFile(host.record);
  EXPECT_EQ(test::recordValues(record, "arg"),
            (std::vector<std::string>{host.script.string(), cfg.dllPath, "--username", "P",
                                      "--launcher"}));
  EXPECT_EQ(test::recordValues(record, "cwd"),
            std::vector<std::string>{fs::path(cfg.dllPath).parent_path().string()});
  auto env = test::recordValues(record, "env");
  // The command lists this name twice, "stale" and then 42. The client must see one entry, and it
  // must be the later one.
  EXPECT_EQ(std::count(env.begin(), env.end(), "ORVO_LOADER_CONTENT_VERSION=42"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "ORVO_LOADER_CONTENT_VERSION=stale"), 0);

  // A builder failure starts nothing.
  cfg.dotnetPath.clear();
  EXPECT_EQ(modes.launchModeExtract(cfg).message(), "dotnet runtime not available");
}

// The steps build on each other: each failure is checked first and then removed by writing the
// file or setting the value it asks for, which leads to the next check. Reordering them changes
// which error comes back.
TEST_F(BuildersTest, LoaderCommand) {
  const auto loaderDir = dir / "loader";
  const auto zip = (dir / "engines/1.0.zip").string();
  std::string signature;
  cfg.build.engine_version = "1.0";
  ctx.engineZipPath = [&](const std::string& v) { return (dir / "engines" / (v + ".zip")).string(); };
  // The hooks capture locals by reference, so a later assignment changes what they return. It also
  // means that ctx must not be used to build once this test body has ended.
  ctx.engineSignature = [&](const std::string&) { return signature; };
  Result<std::string> resolved = std::string("/resolved/dotnet");
  std::vector<std::string> resolveCalls;
  ctx.resolveDotnetRuntime = [&](const std::string& dll, const std::string& engineDir) {
    resolveCalls.push_back(dll + " " + engineDir);
    return resolved;
  };
  test::ScopedEnv env;
  // The assembly and key paths need no files behind them. PATH is cut down to a directory without
  // "dotnet", so a runtime installed on the machine cannot be picked up.
  env.unset("ORVO_LOADER_DIR")
      .set("ORVO_LOADER_DLL", (loaderDir / "ORVO.Loader.dll").string())
      .set("ORVO_LOADER_PUBKEY", (loaderDir / "signing_key").string())
      .set("PATH", (dir / "bin").string());
  const auto base = cfg.env;

  EXPECT_EQ(buildCsLoaderCmd(ctx, cfg).error().message(), "engine zip not found: " + zip);
  test::writeFile(zip, "zip");

  // No signature: "00"; the configuration's host first.
  auto cmd = buildCsLoaderCmd(ctx, cfg);
  ASSERT_TRUE(cmd.ok()) << cmd.error().message();
  // The loader's own arguments go by position: its assembly, the engine zip, the signature, the
  // key, and then the client's arguments. It runs in the loader's directory.
  EXPECT_EQ(*cmd, (LaunchCommand{cfg.dotnetPath,
                                 {(loaderDir / "ORVO.Loader.dll").string(), zip, "00",
                                  (loaderDir / "signing_key").string(), "--username", "P",
                                  "--launcher"},
                                 loaderDir.string(),
                                 {base[0], base[1], "ORVO_LOADER_CONTENT_DB=" + ctx.contentDbPath,
                                  "ORVO_LOADER_CONTENT_VERSION=42", "DOTNET_MULTILEVEL_LOOKUP=0"}}));
  signature = "SIG";
  EXPECT_EQ(buildCsLoaderCmd(ctx, cfg)->cmdArgs.at(2), "SIG");

  // Without one: "dotnet" on PATH, then a runtime for the client assembly.
  cfg.dotnetPath.clear();
  test::writeFile(dir / "bin/dotnet", "#!/bin/sh\n", 0755);
  EXPECT_EQ(buildCsLoaderCmd(ctx, cfg)->cmdPath, (dir / "bin/dotnet").string());
  // Takes the PATH host away again, which leaves the resolver as the last source.
  fs::remove(dir / "bin/dotnet");
  EXPECT_EQ(buildCsLoaderCmd(ctx, cfg).error().message(),
            "dotnet runtime not available for cs-loader");
  // The client assembly does not exist yet, so there is nothing to find a runtime for and the
  // resolver is not asked.
  EXPECT_TRUE(resolveCalls.empty());
  test::writeFile(cfg.dllPath, "assembly");
  // The resolver's answer is used as given: no file exists at this path.
  EXPECT_EQ(buildCsLoaderCmd(ctx, cfg)->cmdPath, "/resolved/dotnet");
  EXPECT_EQ(resolveCalls, std::vector<std::string>{cfg.dllPath + " " + cfg.engineDir});
  resolved = Error(ErrorKind::Aborted, "aborted");
  // The resolver's error comes back without a prefix, unlike a failed materialize in extract mode.
  EXPECT_EQ(buildCsLoaderCmd(ctx, cfg).error(), Error(ErrorKind::Aborted, "aborted"));

  // A loader directory without the assembly: no loader, nothing else searched.
  env.unset("ORVO_LOADER_DLL").set("ORVO_LOADER_DIR", loaderDir.string());
  EXPECT_EQ(buildCsLoaderCmd(ctx, cfg).error().message(), "ORVO.Loader.dll not found");
  // None of the builds above, failed or not, changed the record's environment.
  EXPECT_EQ(cfg.env, base);
}

}  // namespace
}  // namespace orvod::launch
