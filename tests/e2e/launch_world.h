// A launchable game world: the loopback game server of GameWorld, plus an
// engine placed straight into a daemon's base directory whose .NET host is
// a substitute script. The script records each start (pid, working
// directory, arguments, environment) per launch mode and then behaves as the
// test asks.
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "game_world.h"
#include "launch/fake_client.h"

namespace orvod::test {

// Shell snippets a substitute program ends with.
namespace behave {
inline const std::string kSleep = "exec sleep 30";
inline const std::string kExit0 = "exit 0";
inline const std::string kExit0After1s = "sleep 1; exit 0";
inline const std::string kExit1 = "exit 1";
inline const std::string kKillSelf = "kill -KILL $$; sleep 5";
}  // namespace behave

struct HostBehaviour {
  std::string extract = behave::kSleep;
  std::string direct = behave::kSleep;
  std::string loader = behave::kSleep;
  bool directGrandchild = false;  // the direct start leaves a background sleep behind
};

class LaunchWorld {
 public:
  static constexpr const char* kRuntime = "8.0.1";

  // "<engineDir>/Orvo Haven.app/Contents/Resources".
  static std::filesystem::path resources(const std::filesystem::path& base) {
    return base / "engines/1.0/Orvo Haven.app/Contents/Resources";
  }
  std::filesystem::path record(const std::string& mode) const {
    return records.path() / (mode + ".record");
  }
  std::filesystem::path grandchild() const { return records.path() / "grandchild"; }

  // Engine 1.0 in `base`: the client assembly with its runtime configuration,
  // the six native libraries, and a private runtime whose host is the
  // substitute. `nativeExe` adds the bundle's own program (mode 0644, so the
  // launch must make it executable).
  void placeEngine(const std::filesystem::path& base, const HostBehaviour& b,
                   bool nativeExe = false) const {
    const auto res = resources(base);
    writeFile(res / "Zendro.Client.dll", "client assembly");
    writeFile(res / "Zendro.Client.runtimeconfig.json",
              std::string(R"({"runtimeOptions":{"framework":{"name":"Microsoft.NETCore.App","version":")") +
                  kRuntime + "\"}}}");
    for (const char* lib : {"libfreetype.6.dylib", "libpng16.16.dylib", "libSDL3.0.dylib",
                            "libopenal.1.dylib", "libsodium.dylib", "zstd.dylib"}) {
      writeFile(res / lib, "lib");
    }
    if (nativeExe) {
      writeFile(base / "engines/1.0/Orvo Haven.app/Contents/MacOS/Zendro.Client",
                script("native", "exec sleep 30"), 0644);
    }
    std::string direct = b.direct;
    if (b.directGrandchild) {
      const std::string g = grandchild().string();
      direct = "sleep 30 &\necho $! > '" + g + ".tmp'; mv '" + g + ".tmp' '" + g + "'\nwait";
    }
    const std::string dispatch = "case $mode in\n  extract) " + b.extract + ";;\n  loader) " +
                                 b.loader + ";;\n  *) " + direct + ";;\nesac\n";
    writeFile(base / "engines/1.0/dotnet" / kRuntime / "dotnet", script("", dispatch), 0755);
  }

  // Kills every recorded start that still runs one of our programs (a pid
  // that has been reused by something else is left alone).
  void killLeftovers() const {
    std::vector<std::string> pids;
    for (const char* mode : {"extract", "direct", "loader", "native"}) {
      if (!std::filesystem::exists(record(mode))) continue;
      for (const auto& pid : recordValues(readFile(record(mode)), "pid")) pids.push_back(pid);
    }
    if (std::filesystem::exists(grandchild())) pids.push_back(readFile(grandchild()));
    for (const auto& pid : pids) {
      std::string cmdline;
      try {
        cmdline = readFile("/proc/" + std::to_string(std::stoi(pid)) + "/cmdline");
      } catch (...) {
        continue;
      }
      if (cmdline.rfind("sleep", 0) == 0 || cmdline.find(records.path().string()) != std::string::npos ||
          cmdline.find("dotnet") != std::string::npos || cmdline.find("Zendro.Client") != std::string::npos) {
        ::kill(std::stoi(pid), SIGKILL);
      }
    }
  }

  GameWorld world;
  TempDir records;

 private:
  // A program that finds its mode (fixed, or from its arguments), records
  // itself under that mode and runs `tail`.
  std::string script(const std::string& fixedMode, const std::string& tail) const {
    const std::string dir = records.path().string();
    std::string s = "#!/bin/sh\n";
    if (fixedMode.empty()) {
      s += "mode=direct\n"
           "for a in \"$@\"; do [ \"$a\" = --mount-dir ] && mode=extract; done\n"
           "case \"$1\" in *ORVO.Loader.dll) mode=loader;; esac\n";
    } else {
      s += "mode=" + fixedMode + "\n";
    }
    s += "rec='" + dir + "'/$mode.record\n"
         "{\n"
         "  echo \"pid=$$\"\n"
         "  echo \"cwd=$(pwd)\"\n"
         "  for a in \"$0\" \"$@\"; do echo \"arg=$a\"; done\n"
         "  env | sed 's/^/env=/'\n"
         "} > \"$rec.tmp\" && mv \"$rec.tmp\" \"$rec\"\n"
         "echo \"host $mode stdout\"\n"
         "echo \"host $mode stderr\" >&2\n";
    return s + tail + "\n";
  }
};

}  // namespace orvod::test
