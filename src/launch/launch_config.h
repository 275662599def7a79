// One launch of the game client: the record `Launch` fills once and every
// launch mode reads, and the command a builder makes from it.
//
// The record is only read after it is filled, so one record can be handed to
// one mode after another; builders copy `env` before appending to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "server/server_info.h"

namespace orvod::launch {

struct LaunchConfig {
  std::string engineDir;   // <engines>/<engine version>
  std::string enginePath;  // the engine executable, or engineDir/Zendro.Client.dll
  std::string dllPath;     // engineDir/Orvo Haven.app/Contents/Resources/Zendro.Client.dll
  std::string dotnetPath;  // empty: no runtime was found
  Error dotnetError;       // why not, when the runtime was looked for and failed
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries; a name may repeat, the last wins
  std::string logDir;            // <base>/logs
  std::int64_t versionId = 0;
  BuildInfo build;  // the server's build after the engine-version override
};

// A program to start: `cmdArgs` exclude the program itself, which is also the
// child's argument zero.
struct LaunchCommand {
  std::string cmdPath;
  std::vector<std::string> cmdArgs;
  std::string cmdDir;
  std::vector<std::string> env;

  friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

using BuildCmdFn = std::function<Result<LaunchCommand>(const LaunchConfig&)>;

}  // namespace orvod::launch
