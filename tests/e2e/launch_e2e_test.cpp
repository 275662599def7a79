// "launch", and "killGame" and "deleteContent" after it, through the real
// daemon against the loopback game server, with a substitute .NET host.
#include <gtest/gtest.h>

#include <algorithm>

#include "launch_world.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Drives launches through a daemon process and checks which start modes it tries, in what order,
// and what each started program receives. LaunchWorld supplies the game server and a substitute
// host script that leaves a record file per mode; LaunchDaemon sends the requests and collects the
// progress stages that arrive meanwhile. The tests then compare replies, stages, stderr and the
// launch log with those records. A LaunchWorld must be declared before its LaunchDaemon, which
// keeps a reference to it and uses it on destruction. The token here is distinctive so that it can
// be searched for in the daemon's output.
constexpr const char* kToken = "tok-SECRET-9f3e";

class LaunchDaemon {
 public:
  // The engine goes in after proc is built, because proc supplies the base directory; it is in
  // place before a test can send its first launch.
  LaunchDaemon(LaunchWorld& lw, std::vector<std::string> env, const HostBehaviour& host,
               bool nativeExe = false, const std::string& binary = "")
      : lw_(lw), proc(lw.world.env(withDefaults(std::move(env))), binary) {
    lw.placeEngine(proc.baseDir(), host, nativeExe);
  }
  // Runs while lw_ and its record files still exist. A test that leaves early on a failed ASSERT
  // gets here too, so substitutes sleeping for 30 seconds are not left behind.
  ~LaunchDaemon() { lw_.killLeftovers(); }

  // Blocks until the reply with its own id arrives. Without one the expectation fails and a null
  // json is returned, so a caller's check of ["ok"] fails instead of crashing.
  json call(const std::string& method, const json& args = json::object()) {
    const int id = ++nextId_;
    proc.sendJson({{"id", id}, {"method", method}, {"args", args}});
    auto resp = proc.responseFor(id, 90s);
    EXPECT_TRUE(resp) << method << " got no response";
    // Progress lines come in while the reply is awaited; keeping them here is what fills stages
    // for the order checks and for waitGameExited.
    for (const auto& m : proc.skipped()) record(m);
    return resp ? *resp : json();
  }
  // Static and separate from launch() so that a test that must not block on the reply can send the
  // request itself, as the cancel test does.
  static json launchArgs(const LaunchWorld& lw) {
    return {{"serverAddress", lw.world.address()},
            {"username", "Player"},
            {"loginToken", kToken},
            {"userId", "u-7"},
            {"authServer", "https://auth.example"}};
  }
  json launch() { return call("launch", launchArgs(lw_)); }
  // Reads on until a "game-exited" progress line.
  bool waitGameExited() {
    // An exit may already have been recorded by call(). After a crashed extract attempt stages
    // holds one "game-exited" and exitedSeen_ is 0, so the first wait returns at once; the second
    // sees 1 > 1 fail and reads on for the next exit.
    if (std::count(stages.begin(), stages.end(), "game-exited") > exitedSeen_) {
      ++exitedSeen_;
      return true;
    }
    // The type is tested first because looking up a missing key in a const json is undefined, and
    // only progress lines are taken to have a payload.
    auto m = proc.nextMatching(
        [](const json& m) { return m.value("type", "") == "progress" && m["payload"]["stage"] == "game-exited"; },
        20s);
    // Recorded before the match to keep arrival order, and before the early return so that a
    // timeout does not lose them.
    for (const auto& s : proc.skipped()) record(s);
    if (!m) return false;
    record(*m);
    ++exitedSeen_;
    return true;
  }
  std::string log() const { return readFile(proc.baseDir() / "logs/orvo-launch.log"); }

  LaunchWorld& lw_;
  OrvodProcess proc;
  std::vector<std::string> stages;  // progress stages in arrival order
  std::vector<std::string> lines;   // every stdout line read

 private:
  // Static, as it runs in the initializer list while proc is still being built. The test's entries
  // go last: "ORVO_LAUNCH_MODE=direct" follows the bare name, and the tests count on the later
  // entry deciding.
  static std::vector<std::string> withDefaults(std::vector<std::string> env) {
    // The two entries with values are probes: the inherited library path must survive behind the
    // engine's own, and the daemon's own token must be replaced by the one from the launch
    // request.
    std::vector<std::string> all = {"ORVO_LAUNCH_MODE", "ORVO_LOADER_DLL", "ORVO_LOADER_PUBKEY",
                                    "DYLD_FALLBACK_LIBRARY_PATH",
                                    "DYLD_LIBRARY_PATH=/inherited/dyld",
                                    "ZENDRO_AUTH_TOKEN=daemon-own-token"};
    all.insert(all.end(), env.begin(), env.end());
    return all;
  }
  void record(const json& m) {
    lines.push_back(m.dump());
    if (m.value("type", "") == "progress") stages.push_back(m["payload"]["stage"]);
  }
  int nextId_ = 0;
  // Number of "game-exited" entries in stages that earlier waits have already used up.
  std::ptrdiff_t exitedSeen_ = 0;
};

std::vector<std::string> envOf(const fs::path& record) {
  return recordValues(readFile(record), "env");
}
std::vector<std::string> argsOf(const fs::path& record) {
  return recordValues(readFile(record), "arg");
}
// Returns all matches, not the first, so comparing with a one-element vector also catches a
// variable passed twice. Prefixes ending in "=" keep longer names out.
std::vector<std::string> withPrefix(const std::vector<std::string>& env, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}
// Throws if the record has no pid line. A record is never half written, since the script fills a
// temporary file and renames it.
pid_t pidOf(const fs::path& record) { return std::stoi(recordValues(readFile(record), "pid").at(0)); }
// Gives -1 when the string is absent, so an order check must also make sure that the smaller index
// is not negative.
std::ptrdiff_t indexOf(const std::vector<std::string>& v, const std::string& s) {
  auto it = std::find(v.begin(), v.end(), s);
  return it == v.end() ? -1 : it - v.begin();
}
std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
// A directory without ORVO.Loader.dll; pointing ORVO_LOADER_DIR at it keeps a loader out of the
// launch. Repeated calls for one world return the same directory.
std::string emptyDir(LaunchWorld& lw) {
  fs::create_directories(lw.world.work.path() / "no-loader");
  return (lw.world.work.path() / "no-loader").string();
}

// Extract crashes, direct survives the watch: the launch succeeds with the
// direct start, whose command, environment and log block are checked; the
// watched game is then killed on its own.
TEST(LaunchE2E, AutoOrderFallsBackToDirectAfterExtractCrashes) {
  LaunchWorld lw;
  LaunchDaemon d(lw, {"ORVO_LOADER_DIR=" + emptyDir(lw)}, {.extract = behave::kExit1});
  auto resp = d.launch();
  ASSERT_EQ(resp["ok"], true) << resp.dump() << d.proc.child().stderrText();
  const auto base = d.proc.baseDir();
  const auto res = LaunchWorld::resources(base);
  const auto dll = (res / "Zendro.Client.dll").string();

  // The extract attempt: content named by "--mount-dir", no database variables.
  auto extractArgs = argsOf(lw.record("extract"));
  ASSERT_GE(extractArgs.size(), 3u);
  EXPECT_EQ(extractArgs[extractArgs.size() - 2], "--mount-dir");
  const fs::path contentDir = extractArgs.back();
  EXPECT_EQ(contentDir.parent_path(), base / "content-cache");
  EXPECT_EQ(readFile(contentDir / "data/a.txt"), "alpha");
  EXPECT_TRUE(withPrefix(envOf(lw.record("extract")), "ORVO_LOADER_CONTENT_").empty());

  // The direct start.
  auto args = argsOf(lw.record("direct"));
  ASSERT_GE(args.size(), 3u);
  // Index 0 is the script's own $0, the dotnet path, so the assembly is at 1 and the client's
  // options begin at 2.
  EXPECT_EQ(args[1], dll);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 10),
            (std::vector<std::string>{"--username", "Player", "--cvar", "display.compat=false",
                                      "--cvar", "launch.launcher=true", "--launcher",
                                      "--connect-address"}));
  EXPECT_EQ(args[10], "udp://127.0.0.1:1212");
  EXPECT_EQ(indexOf(args, "--mount-dir"), -1);
  EXPECT_EQ(args.back(), "build.engine_version=1.0");
  EXPECT_EQ(recordValues(readFile(lw.record("direct")), "cwd"), std::vector<std::string>{res.string()});

  const auto env = envOf(lw.record("direct"));
  EXPECT_EQ(withPrefix(env, "ORVO_LOADER_CONTENT_DB="),
            std::vector<std::string>{"ORVO_LOADER_CONTENT_DB=" + (base / "content.db").string()});
  // The content version is the name of the directory that the extract attempt mounted, so both
  // attempts must refer to the same content.
  const auto version = fs::path(contentDir).filename().string();
  EXPECT_EQ(withPrefix(env, "ORVO_LOADER_CONTENT_VERSION="),
            std::vector<std::string>{"ORVO_LOADER_CONTENT_VERSION=" + version});
  EXPECT_EQ(withPrefix(env, "DOTNET_MULTILEVEL_LOOKUP="),
            std::vector<std::string>{"DOTNET_MULTILEVEL_LOOKUP=0"});
  EXPECT_EQ(withPrefix(env, "ZENDRO_AUTH_TOKEN="),
            std::vector<std::string>{std::string("ZENDRO_AUTH_TOKEN=") + kToken});
  EXPECT_EQ(withPrefix(env, "ZENDRO_AUTH_SERVER="),
            std::vector<std::string>{"ZENDRO_AUTH_SERVER=https://auth.example"});
  EXPECT_EQ(withPrefix(env, "ZENDRO_AUTH_USERID="), std::vector<std::string>{"ZENDRO_AUTH_USERID=u-7"});
  // launchArgs has no public key, so the variable must be missing altogether, not set to an empty
  // value.
  EXPECT_TRUE(withPrefix(env, "ZENDRO_AUTH_PUBKEY=").empty());
  EXPECT_EQ(withPrefix(env, "DYLD_LIBRARY_PATH="),
            std::vector<std::string>{"DYLD_LIBRARY_PATH=" + res.string() + ":/inherited/dyld"});
  EXPECT_EQ(withPrefix(env, "DYLD_FALLBACK_LIBRARY_PATH="),
            std::vector<std::string>{"DYLD_FALLBACK_LIBRARY_PATH=" + res.string()});
  auto modules = withPrefix(env, "ZENDRO_MODULE_ROBUST=");
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_NE(modules[0].find((base / "modules").string()), std::string::npos) << modules[0];
  EXPECT_EQ(withPrefix(env, "ORVO_LOG_CLIENT="),
            std::vector<std::string>{"ORVO_LOG_CLIENT=" + (base / "logs/client.mac.log").string()});
  EXPECT_EQ(withPrefix(env, "ORVO_LAUNCHER_PATH="),
            std::vector<std::string>{"ORVO_LAUNCHER_PATH=" + fs::canonical(orvodBinary()).string()});

  // The daemon's account of the order.
  const std::string err = d.proc.child().stderrText();
  std::size_t at = 0;
  for (const std::string& line :
       {"[orvod] launch mode: \"\" (dotnet=" +
            (base / "engines/1.0/dotnet" / LaunchWorld::kRuntime / "dotnet").string() + " dll=" + dll + ")\n",
        std::string("[orvod] auto: trying extract launch (--mount-dir)\n"),
        std::string("[orvod] auto: extract failed: process crashed: exit status 1\n"),
        std::string("[orvod] auto: trying direct launch (content DB env)\n"),
        std::string("[orvod] try-launch: process alive after 3s — success\n")}) {
    // Each search starts at the previous hit, so the lines must appear in this order. After a miss
    // the loop stops, because a search from npos would report the remaining lines as missing too.
    at = err.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << err;
    if (at == std::string::npos) break;
  }

  // The crash was reported before the direct start's "completed".
  const auto launching = indexOf(d.stages, "launching");
  // indexOf finds the first exit, which is the extract crash: the direct game is still sleeping at
  // this point.
  const auto exited = indexOf(d.stages, "game-exited");
  const auto completed = indexOf(d.stages, "completed");
  EXPECT_TRUE(launching >= 0 && launching < exited && exited < completed) << testing::PrintToString(d.stages);

  // One block per attempt, each followed by that attempt's output.
  const std::string log = d.log();
  EXPECT_EQ(countOf(log, "\n--- ORVO launch env (ZENDRO_AUTH_*) ---\n"), 2u) << log;
  EXPECT_EQ(countOf(log, "ZENDRO_AUTH_TOKEN: set (hidden)\n"), 2u);
  // The first attempt's output must come before the last block header, so the second block was
  // appended after it and did not overwrite it.
  EXPECT_LT(log.find("host extract stdout"), log.rfind("--- ORVO launch env"));
  EXPECT_NE(log.find("host direct stderr"), std::string::npos);

  // The watched game stays in the daemon's group: killed on its own.
  const pid_t game = pidOf(lw.record("direct"));
  EXPECT_EQ(d.call("killGame")["ok"], true);
  EXPECT_TRUE(waitGone(game));
  EXPECT_TRUE(d.waitGameExited());
  EXPECT_TRUE(d.waitGameExited());  // the extract crash and this one

  // The token went to the client only.
  EXPECT_EQ(d.log().find(kToken), std::string::npos);
  EXPECT_EQ(d.proc.child().stderrText().find(kToken), std::string::npos);
  for (const auto& line : d.lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// An extract start that survives is the launch; "Direct" is not a mode name,
// so the automatic order runs.
TEST(LaunchE2E, ExtractThatSurvivesIsTheLaunch) {
  LaunchWorld lw;
  // With no behaviour given, each mode sleeps for 30 seconds and so outlives the 3 second watch.
  LaunchDaemon d(lw, {"ORVO_LAUNCH_MODE=Direct", "ORVO_LOADER_DIR=" + emptyDir(lw)}, {});
  auto resp = d.launch();
  ASSERT_EQ(resp["ok"], true) << resp.dump() << d.proc.child().stderrText();
  EXPECT_TRUE(fs::exists(lw.record("extract")));
  EXPECT_FALSE(fs::exists(lw.record("direct")));
  EXPECT_EQ(indexOf(d.stages, "game-exited"), -1);
  EXPECT_GE(indexOf(d.stages, "completed"), 0);
  EXPECT_NE(d.proc.child().stderrText().find("launch mode: \"Direct\""), std::string::npos);
  EXPECT_EQ(d.call("killGame")["ok"], true);
  EXPECT_TRUE(d.waitGameExited());
}

TEST(LaunchE2E, CleanExitWithinTheWatchIsSuccess) {
  LaunchWorld lw;
  // Exit status 0 after one second falls inside the 3 second watch, so the process is gone before
  // it could count as alive.
  LaunchDaemon d(lw, {"ORVO_LOADER_DIR=" + emptyDir(lw)}, {.extract = behave::kExit0After1s});
  auto resp = d.launch();
  ASSERT_EQ(resp["ok"], true) << resp.dump();
  EXPECT_FALSE(fs::exists(lw.record("direct")));
  const auto completed = indexOf(d.stages, "completed");
  // A missing "game-exited" gives -1 and fails the comparison, so both stages must have arrived
  // before the launch reply.
  EXPECT_TRUE(completed >= 0 && completed < indexOf(d.stages, "game-exited"))
      << testing::PrintToString(d.stages);
}

// Extract and direct crash, the engine has no program of its own and there
// is no loader: the failure names the extract attempt's end.
TEST(LaunchE2E, EveryAttemptFailingWithoutALoader) {
  struct Case {
    std::string behaviour;
    std::string wantPrefix;
    bool exact;
  } cases[] = {
      {behave::kExit1,
       "запуск не удался: process crashed: exit status 1 (проверьте логи в папке orvo/logs)", true},
      {behave::kKillSelf, "запуск не удался: process crashed: signal: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    LaunchWorld lw;
    // Direct exits with 1 in both cases. The signal case therefore shows that the message comes
    // from the extract attempt, as direct's end would read "exit status 1".
    LaunchDaemon d(lw, {"ORVO_LOADER_DIR=" + emptyDir(lw)},
                   {.extract = c.behaviour, .direct = behave::kExit1});
    auto resp = d.launch();
    ASSERT_EQ(resp["ok"], false);
    const std::string msg = resp["error"]["message"];
    if (c.exact) {
      EXPECT_EQ(msg, c.wantPrefix);
    } else {
      // Only the start and the closing hint are compared here, leaving the wording of the signal
      // open.
      EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << msg;
      EXPECT_NE(msg.find(" (проверьте логи в папке orvo/logs)"), std::string::npos) << msg;
    }
    EXPECT_TRUE(fs::exists(lw.record("direct")));
    EXPECT_NE(d.proc.child().stderrText().find(
                  "auto: native exe failed: Zendro.Client.exe not found (only dotnet host present)"),
              std::string::npos);
  }
}

// A cancel while an attempt runs stops the order after that attempt.
TEST(LaunchE2E, CancelBetweenAttemptsEndsWithAborted) {
  LaunchWorld lw;
  // The script writes its record before it sleeps, which leaves about two seconds to send the
  // cancel while the attempt is running.
  LaunchDaemon d(lw, {"ORVO_LOADER_DIR=" + emptyDir(lw)}, {.extract = "sleep 2; exit 1"});
  // Sent by hand because call() would wait for the reply, and the cancel has to go out before
  // that.
  d.proc.sendJson({{"id", 1}, {"method", "launch"}, {"args", LaunchDaemon::launchArgs(lw)}});
  ASSERT_TRUE(waitForFile(lw.record("extract"), 60s));
  d.proc.sendJson({{"id", 2}, {"method", "cancel"}});
  auto resp = d.proc.responseFor(1);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["error"]["message"], "aborted");
  EXPECT_FALSE(fs::exists(lw.record("direct")));
}

// A plain start leads a process group of its own: "killGame" takes the whole
// group, then there is nothing left to kill.
TEST(LaunchE2E, PlainStartIsKilledWithItsGroup) {
  LaunchWorld lw;
  LaunchDaemon d(lw, {"ORVO_LAUNCH_MODE=direct"}, {.directGrandchild = true});
  auto resp = d.launch();
  ASSERT_EQ(resp["ok"], true) << resp.dump();
  EXPECT_FALSE(fs::exists(lw.record("extract")));
  // The script writes this file only after starting its background sleep, so the pid must be
  // waited for before it is read.
  ASSERT_TRUE(waitForFile(lw.grandchild()));
  const pid_t game = pidOf(lw.record("direct"));
  const pid_t grandchild = std::stoi(readFile(lw.grandchild()));

  EXPECT_EQ(d.call("killGame")["ok"], true);
  EXPECT_TRUE(waitGone(game));
  EXPECT_TRUE(waitGone(grandchild));
  EXPECT_TRUE(d.waitGameExited());
  // Asked after the exit was reported, so the answer does not depend on how quickly the daemon
  // notices the death.
  auto again = d.call("killGame");
  EXPECT_EQ(again["error"]["message"], "no game process running");
}

// The engine's own program, left without an execute bit by its archive, is
// made runnable and started by the native mode of the automatic order.
TEST(LaunchE2E, NativeProgramRunsWhenTheHostedStartsFail) {
  LaunchWorld lw;
  LaunchDaemon d(lw, {"ORVO_LOADER_DIR=" + emptyDir(lw)},
                 {.extract = behave::kExit1, .direct = behave::kExit1}, /*nativeExe=*/true);
  auto resp = d.launch();
  ASSERT_EQ(resp["ok"], true) << resp.dump();
  ASSERT_TRUE(waitForFile(lw.record("native")));
  const auto exe = LaunchWorld::resources(d.proc.baseDir()).parent_path() / "MacOS/Zendro.Client";
  // The archive mode was 0644; the mask drops the set-id and sticky bits so that only the rwx bits
  // are compared.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // The native program does not run through the dotnet host, so it lacks the variable that the
  // direct start sets to 0.
  EXPECT_EQ(withPrefix(envOf(lw.record("native")), "DOTNET_MULTILEVEL_LOOKUP=").size(), 0u);
}

TEST(LaunchE2E, DeleteContentStopsTheRunningGameFirst) {
  LaunchWorld lw;
  LaunchDaemon d(lw, {"ORVO_LAUNCH_MODE=direct"}, {.directGrandchild = true});
  ASSERT_EQ(d.launch()["ok"], true);
  ASSERT_TRUE(waitForFile(lw.grandchild()));
  const pid_t game = pidOf(lw.record("direct"));
  const pid_t grandchild = std::stoi(readFile(lw.grandchild()));

  // No killGame comes first: the request itself must end the game and its background child before
  // the content goes, while the unpacked engine stays.
  auto resp = d.call("deleteContent");
  EXPECT_EQ(resp["ok"], true) << resp.dump();
  EXPECT_TRUE(waitGone(game));
  EXPECT_TRUE(waitGone(grandchild));
  EXPECT_TRUE(d.waitGameExited());
  const auto base = d.proc.baseDir();
  for (const char* gone : {"content.db", "modules", "downloads", "content-cache"}) {
    EXPECT_FALSE(fs::exists(base / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(base / "engines/1.0"));
}

// The loader beside the daemon ("../../orvo-loader" from its executable),
// started with "00" for a missing signature; a loader directory setting
// without the assembly hides it.
TEST(LaunchE2E, LoaderModeBesideTheDaemon) {
  LaunchWorld lw;
  // From app/bin/MacOS, "../../orvo-loader" resolves to app/orvo-loader, so the daemon has to run
  // from a copy placed at this depth.
  const auto app = lw.world.work.path() / "app";
  fs::create_directories(app / "bin/MacOS");
  const auto binary = app / "bin/MacOS/orvod";
  fs::copy_file(orvodBinary(), binary);
  fs::permissions(binary, fs::perms::owner_all);
  const auto loaderDir = app / "orvo-loader";
  // The content does not matter: the substitute host only matches the file name in its first
  // argument to choose loader mode.
  writeFile(loaderDir / "ORVO.Loader.dll", "loader");

  {
    LaunchDaemon d(lw, {"ORVO_LAUNCH_MODE=loader", "ORVO_LOADER_DIR"}, {}, false, binary.string());
    // placeEngine writes only the unpacked engine, but a loader start is handed the path of the
    // archive.
    writeFile(d.proc.baseDir() / "engines/1.0.zip", "engine archive");
    auto resp = d.launch();
    ASSERT_EQ(resp["ok"], true) << resp.dump() << d.proc.child().stderrText();
    ASSERT_TRUE(waitForFile(lw.record("loader")));
    auto args = argsOf(lw.record("loader"));
    ASSERT_GE(args.size(), 6u);
    // Index 0 is the host again; then come the loader, the archive, the signature, the key file
    // and the first client option.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 6),
              (std::vector<std::string>{(loaderDir / "ORVO.Loader.dll").string(),
                                        (d.proc.baseDir() / "engines/1.0.zip").string(), "00",
                                        (loaderDir / "signing_key").string(), "--username"}));
    // The loader runs in its own directory, while the direct start runs in the engine's Resources.
    EXPECT_EQ(recordValues(readFile(lw.record("loader")), "cwd"),
              std::vector<std::string>{loaderDir.string()});
    EXPECT_EQ(withPrefix(envOf(lw.record("loader")), "ORVO_LOADER_CONTENT_DB=").size(), 1u);
  }
  {
    // The real loader still lies beside this binary, so the error shows that the setting wins with
    // no fallback. The first block's record remains in lw, so its presence would prove nothing
    // here.
    LaunchDaemon d(lw, {"ORVO_LAUNCH_MODE=loader", "ORVO_LOADER_DIR=" + emptyDir(lw)}, {}, false,
                   binary.string());
    writeFile(d.proc.baseDir() / "engines/1.0.zip", "engine archive");
    EXPECT_EQ(d.launch()["error"]["message"], "ORVO.Loader.dll not found");
  }
}

}  // namespace
}  // namespace orvod::test
