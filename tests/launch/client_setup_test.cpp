// The client's common arguments and environment.
#include <gtest/gtest.h>

#include "launch/client_args.h"
#include "launch/client_env.h"
#include "sys/env_list.h"

namespace orvod::launch {
namespace {

using Strings = std::vector<std::string>;

// Compares the whole argument list, so a changed order or an extra argument fails as surely as a
// missing one.
TEST(ClientArgsTest, Table) {
  BuildInfo full;
  full.download_url = "http://h/client.zip";
  full.manifest_url = "http://h/manifest";
  full.manifest_download_url = "http://h/download";
  full.version = "7";
  full.fork_id = "fork";
  full.hash = "ab";
  full.manifest_hash = "CD";
  full.engine_version = "1.0";
  // Set to true so that an argument made from it would show up in the second case.
  full.acz = true;
  BuildInfo engineOnly;
  engineOnly.engine_version = "2.1";

  // The part common to both cases. It ends with a flag whose value is the first string of the
  // tail, so a tail must start with the connect address, even an empty one.
  const Strings head{"--cvar", "display.compat=false", "--cvar", "launch.launcher=true",
                     "--launcher", "--connect-address"};
  auto with = [&](Strings front, Strings tail) {
    Strings all = std::move(front);
    all.insert(all.end(), head.begin(), head.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // In the first case the empty name becomes "LauncherUser" and the empty parsed address drops the
  // "--orvo-address" pair. "--connect-address" still gets an empty string, or the next flag would
  // be read as its value.
  struct Case {
    const char* name;
    ClientIdentity who;
    BuildInfo build;
    Strings want;
  } cases[] = {
      {"empty name, no parsed address, only the engine version",
       {"", "", ""},
       engineOnly,
       with({"--username", "LauncherUser"}, {"", "--cvar", "build.engine_version=2.1"})},
      {"every build field, in table order, acz never",
       {"Player", "udp://h:1212", "h:1212"},
       full,
       with({"--username", "Player"},
            {"udp://h:1212", "--orvo-address", "h:1212", "--cvar",
             "build.download_url=http://h/client.zip", "--cvar", "build.manifest_url=http://h/manifest",
             "--cvar", "build.manifest_download_url=http://h/download", "--cvar", "build.version=7",
             "--cvar", "build.fork_id=fork", "--cvar", "build.hash=ab", "--cvar",
             "build.manifest_hash=CD", "--cvar", "build.engine_version=1.0"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildClientArgs(c.who, c.build), c.want) << c.name;
  }
}

TEST(ClientEnvTest, PrependEnvPathTable) {
  // The value goes in front of the first entry for the key, and a second entry stays as it was. An
  // entry that exists but is empty still gets the colon, a longer name such as DYLD_LIBRARY_PATHX
  // is another variable, and an empty value changes nothing.
  struct Case {
    Strings env;
    std::string key, value;
    Strings want;
  } cases[] = {
      {{"A=1", "DYLD_LIBRARY_PATH=/x", "DYLD_LIBRARY_PATH=/y"},
       "DYLD_LIBRARY_PATH",
       "/libs",
       {"A=1", "DYLD_LIBRARY_PATH=/libs:/x", "DYLD_LIBRARY_PATH=/y"}},
      {{"DYLD_LIBRARY_PATH="}, "DYLD_LIBRARY_PATH", "/libs", {"DYLD_LIBRARY_PATH=/libs:"}},
      {{"DYLD_LIBRARY_PATHX=/z"},
       "DYLD_LIBRARY_PATH",
       "/libs",
       {"DYLD_LIBRARY_PATHX=/z", "DYLD_LIBRARY_PATH=/libs"}},
      {{"DYLD_LIBRARY_PATH=/x"}, "DYLD_LIBRARY_PATH", "", {"DYLD_LIBRARY_PATH=/x"}},
  };
  for (const auto& c : cases) {
    // The failure text uses the first entry, so a new case needs a non-empty env.
    EXPECT_EQ(prependEnvPath(c.env, c.key, c.value), c.want) << c.env.front();
  }

  // The launch applies the extra-library directory first, then Resources.
  Strings env = prependLibraryDir({"DYLD_LIBRARY_PATH=/x"}, "/libs");
  // Each call prepends, so the directory applied last is searched first: "/libs" then "/R" gives
  // "/R:/libs:/x". The fallback variable was not there and is created by the first call.
  env = prependLibraryDir(std::move(env), "/R");
  EXPECT_EQ(env, (Strings{"DYLD_LIBRARY_PATH=/R:/libs:/x", "DYLD_FALLBACK_LIBRARY_PATH=/R:/libs"}));
  // An empty directory must be skipped for both variables, or a stray colon would be left in the
  // path.
  env = prependLibraryDir(prependLibraryDir({"DYLD_LIBRARY_PATH=/x"}, ""), "/R");
  EXPECT_EQ(env, (Strings{"DYLD_LIBRARY_PATH=/R:/x", "DYLD_FALLBACK_LIBRARY_PATH=/R"}));
}

TEST(ClientEnvTest, EntriesFollowTheInheritedOnesAndWin) {
  ClientEnvInputs in;
  in.inherited = {"PATH=/bin", "ZENDRO_AUTH_TOKEN=old"};
  in.modules = {{"ZENDRO_MODULE_ROBUST", "/m/Robust/1.0/Robust.dll"}};
  in.launcherPath = "/app/orvod";
  in.clientLogPath = "/base/logs/client.mac.log";
  in.authServer = "https://auth";
  in.loginToken = "new";
  // Inherited entries are kept, and the launch's own are appended, so the token is listed twice.
  EXPECT_EQ(buildClientEnv(in),
            (Strings{"PATH=/bin", "ZENDRO_AUTH_TOKEN=old",
                     "ZENDRO_MODULE_ROBUST=/m/Robust/1.0/Robust.dll", "ORVO_LAUNCHER_PATH=/app/orvod",
                     "ORVO_LOG_CLIENT=/base/logs/client.mac.log", "ZENDRO_AUTH_SERVER=https://auth",
                     "ZENDRO_AUTH_TOKEN=new"}));
  // envMap lets the last entry for a name win, which is why the new token has to come after the
  // old one.
  EXPECT_EQ(envMap(buildClientEnv(in)).at("ZENDRO_AUTH_TOKEN"), "new");

  // The optional inputs swapped: an unset path and empty strings give no entry at all, rather than
  // "NAME=". The inherited token is then the one left in the list.
  in.launcherPath.reset();
  in.authPublicKey = "KEY";
  in.userId = "42";
  in.loginToken.clear();
  in.authServer.clear();
  EXPECT_EQ(buildClientEnv(in),
            (Strings{"PATH=/bin", "ZENDRO_AUTH_TOKEN=old",
                     "ZENDRO_MODULE_ROBUST=/m/Robust/1.0/Robust.dll",
                     "ORVO_LOG_CLIENT=/base/logs/client.mac.log", "ZENDRO_AUTH_PUBKEY=KEY",
                     "ZENDRO_AUTH_USERID=42"}));
}

TEST(ClientEnvTest, TheLaunchersApiTokenStaysBehind) {
  ClientEnvInputs in;
  // Both entries for the exact name go, the empty one too. The "_HINT" entry stays because the
  // name is compared up to the "=", not as a prefix.
  in.inherited = {"ORVO_API_TOKEN=t0ken", "PATH=/bin", "ORVO_API_TOKEN_HINT=kept",
                  "ORVO_API_TOKEN="};
  in.clientLogPath = "/base/logs/client.mac.log";
  EXPECT_EQ(buildClientEnv(in), (Strings{"PATH=/bin", "ORVO_API_TOKEN_HINT=kept",
                                         "ORVO_LOG_CLIENT=/base/logs/client.mac.log"}));
}

}  // namespace
}  // namespace orvod::launch
