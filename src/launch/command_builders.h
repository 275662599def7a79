// The commands of the launch modes that run the client from the content
// database or from written-out content, and the native executable's path.
//
// A builder starts its environment from a copy of the record's, so the
// record is never changed and one record serves mode after mode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "launch/launch_config.h"

namespace orvod::launch {

// What the builders need beyond the record.
struct BuildContext {
  std::string contentDbPath;    // <base>/content.db
  std::string contentCacheDir;  // <base>/content-cache
  // Writes every file of a content version into a directory (leaving a
  // complete one alone).
  std::function<Error(std::int64_t versionID, const std::string& targetDir)> materializeAllContent;
};

// The .NET host with the client assembly; content from the database.
Result<LaunchCommand> buildDirectCmd(const BuildContext& ctx, const launchConfig& cfg);
// The .NET host with the client assembly; content written out and named by
// "--mount-dir".
Result<LaunchCommand> buildExtractCmd(const BuildContext& ctx, const launchConfig& cfg);
// The engine's own executable; content from the database.
Result<LaunchCommand> buildNativeExeCmd(const BuildContext& ctx, const launchConfig& cfg);

// The engine executable, or "Zendro.Client.exe" in the engine directory when
// the engine path names the .NET host.
Result<std::string> resolveNativeExePath(const launchConfig& cfg);

}  // namespace orvod::launch
