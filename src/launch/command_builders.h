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
  std::function<Error(std::int64_t versionId, const std::string& targetDir)> materializeAllContent;
  // The loader mode's engine archive and its signature text ("" when none)
  // for an engine version.
  std::function<std::string(const std::string& version)> engineZipPath;
  std::function<std::string(const std::string& version)> engineSignature;
  // A .NET host for the client assembly (may download one).
  std::function<Result<std::string>(const std::string& dllPath, const std::string& engineDir)>
      resolveDotnetRuntime;
};

// The .NET host with the client assembly; content from the database.
Result<LaunchCommand> buildDirectCmd(const BuildContext& ctx, const LaunchConfig& cfg);
// The .NET host with the client assembly; content written out and named by
// "--mount-dir".
Result<LaunchCommand> buildExtractCmd(const BuildContext& ctx, const LaunchConfig& cfg);
// The .NET host with the separate loader assembly, given the engine archive,
// its signature ("00" when there is none) and the key; content from the
// database.
Result<LaunchCommand> buildCsLoaderCmd(const BuildContext& ctx, const LaunchConfig& cfg);
// The engine's own executable; content from the database.
Result<LaunchCommand> buildNativeExeCmd(const BuildContext& ctx, const LaunchConfig& cfg);

// The engine executable, or "Zendro.Client.exe" in the engine directory when
// the engine path names the .NET host.
Result<std::string> resolveNativeExePath(const LaunchConfig& cfg);

}  // namespace orvod::launch
