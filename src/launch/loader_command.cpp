// The loader mode's command: the .NET host runs the separate loader
// assembly, which checks the engine archive against its signature before
// starting the client from it.
#include <filesystem>

#include "core/log.h"
#include "launch/command_builders.h"
#include "launch/loader_assets.h"
#include "sys/search_path.h"

namespace orvod::launch {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// The configuration's host, else "dotnet" on PATH, else a runtime for the
// client assembly when there is one.
Result<std::string> chooseLoaderDotnet(const BuildContext& ctx, const LaunchConfig& cfg) {
  if (!cfg.dotnetPath.empty()) return cfg.dotnetPath;
  if (auto onPath = lookPath("dotnet")) return onPath->string();
  if (exists(cfg.dllPath) && ctx.resolveDotnetRuntime) {
    return ctx.resolveDotnetRuntime(cfg.dllPath, cfg.engineDir);
  }
  return Error(ErrorKind::NotFound, "dotnet runtime not available for cs-loader");
}

}  // namespace

Result<LaunchCommand> buildCsLoaderCmd(const BuildContext& ctx, const LaunchConfig& cfg) {
  const LoaderAssets loader = findLoaderAssets();
  if (!loader.present) return Error(ErrorKind::NotFound, "ORVO.Loader.dll not found");

  const std::string version = cfg.build.engine_version;
  const std::string zipPath = ctx.engineZipPath ? ctx.engineZipPath(version) : std::string();
  if (!exists(zipPath)) return Error(ErrorKind::NotFound, "engine zip not found: " + zipPath);

  std::string signature = ctx.engineSignature ? ctx.engineSignature(version) : std::string();
  if (signature.empty()) {
    logf("engine signature missing, set ORVO_DISABLE_SIGNING=1 to bypass");
    signature = "00";
  }

  auto dotnet = chooseLoaderDotnet(ctx, cfg);
  if (!dotnet.ok()) return dotnet.error();

  std::vector<std::string> env = cfg.env;
  env.push_back("ORVO_LOADER_CONTENT_DB=" + ctx.contentDbPath);
  env.push_back("ORVO_LOADER_CONTENT_VERSION=" + std::to_string(cfg.versionId));
  env.push_back("DOTNET_MULTILEVEL_LOOKUP=0");

  std::vector<std::string> args{loader.loaderDll, zipPath, signature, loader.keyPath};
  args.insert(args.end(), cfg.args.begin(), cfg.args.end());
  std::string dir = fs::path(loader.loaderDll).parent_path().string();
  if (dir.empty()) dir = ".";
  return LaunchCommand{*dotnet, std::move(args), std::move(dir), std::move(env)};
}

}  // namespace orvod::launch
