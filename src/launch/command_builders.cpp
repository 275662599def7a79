/*
 * Turns a launch record into a program, its arguments, a working directory and an environment for
 * three launch modes. Two modes run the client assembly through the .NET host and share its
 * checks; the third runs the engine's own executable and needs no host. Content reaches the client
 * either through two environment variables naming the database and version, or as files written to
 * a directory given on the command line. Each builder checks its files before it assembles
 * anything and returns an error instead of a command when one is missing.
 */
#include "launch/command_builders.h"

#include <filesystem>

#include "core/log.h"
#include "core/strings.h"

namespace orvod::launch {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a path that cannot be examined from throwing; it counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Gives the command's working directory. A bare file name such as "client.dll" has no parent path,
// so "." stands in for the empty string.
std::string dirOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The checks the two .NET-hosted modes share. A runtime missing for want of
// disk space says so: freeing space is what the player has to do.
Error checkDotnetAndDll(const LaunchConfig& cfg) {
  // An empty path means no host was found. Only a full disk passes on the recorded error, with its
  // text prefixed; other causes become a plain NotFound.
  if (cfg.dotnetPath.empty()) {
    if (cfg.dotnetError.is(ErrorKind::DiskFull)) {
      return cfg.dotnetError.wrap("dotnet runtime not available: ");
    }
    return Error(ErrorKind::NotFound, "dotnet runtime not available");
  }
  if (!exists(cfg.dllPath)) return Error(ErrorKind::NotFound, "DLL not found: " + cfg.dllPath);
  return {};
}

void appendContentDbEnv(const BuildContext& ctx, const LaunchConfig& cfg,
                        std::vector<std::string>& env) {
  env.push_back("ORVO_LOADER_CONTENT_DB=" + ctx.contentDbPath);
  env.push_back("ORVO_LOADER_CONTENT_VERSION=" + std::to_string(cfg.versionId));
}

}  // namespace

Result<LaunchCommand> buildDirectCmd(const BuildContext& ctx, const LaunchConfig& cfg) {
  if (Error err = checkDotnetAndDll(cfg); !err.ok()) return err;
  std::vector<std::string> env = cfg.env;
  appendContentDbEnv(ctx, cfg, env);
  env.push_back("DOTNET_MULTILEVEL_LOOKUP=0");
  logf("content db env: {} version={}", ctx.contentDbPath, cfg.versionId);

  // The assembly has to come first: the .NET host takes it as the program to run and hands the
  // arguments after it to the client.
  std::vector<std::string> args{cfg.dllPath};
  args.insert(args.end(), cfg.args.begin(), cfg.args.end());
  return LaunchCommand{cfg.dotnetPath, std::move(args), dirOf(cfg.dllPath), std::move(env)};
}

Result<LaunchCommand> buildExtractCmd(const BuildContext& ctx, const LaunchConfig& cfg) {
  if (Error err = checkDotnetAndDll(cfg); !err.ok()) return err;
  // Each content version has its own directory, so version 7 is written to "7" under the content
  // cache.
  const std::string contentDir =
      (fs::path(ctx.contentCacheDir) / std::to_string(cfg.versionId)).string();
  // Calling an empty std::function would throw, so a missing callback is turned into an error that
  // takes the same failure path.
  Error written = ctx.materializeAllContent ? ctx.materializeAllContent(cfg.versionId, contentDir)
                                            : Error::make("content write-out is not available");
  if (!written.ok()) return written.wrap("materialize failed: ");

  std::vector<std::string> env = cfg.env;
  env.push_back("DOTNET_MULTILEVEL_LOOKUP=0");
  logf("extract mode: content dir = {} (via --mount-dir)", contentDir);

  std::vector<std::string> args{cfg.dllPath};
  args.insert(args.end(), cfg.args.begin(), cfg.args.end());
  args.push_back("--mount-dir");
  args.push_back(contentDir);
  return LaunchCommand{cfg.dotnetPath, std::move(args), dirOf(cfg.dllPath), std::move(env)};
}

Result<std::string> resolveNativeExePath(const LaunchConfig& cfg) {
  std::string path = cfg.enginePath;
  const std::string lower = toLowerAscii(path);
  // The engine path may name the .NET host instead of the client. A path like "/x/DotNet/host"
  // matches too, because the comparison is done on a lower-cased copy, while the original spelling
  // is kept for the file checks.
  if (toLowerAscii(fs::path(path).filename().string()) == "dotnet.exe" ||
      lower.find("/dotnet/") != std::string::npos) {
    path = (fs::path(cfg.engineDir) / "Zendro.Client.exe").string();
    if (!exists(path)) {
      return Error(ErrorKind::NotFound, "Zendro.Client.exe not found (only dotnet host present)");
    }
  }
  if (!exists(path)) return Error(ErrorKind::NotFound, "native executable not found: " + path);
  return path;
}

Result<LaunchCommand> buildNativeExeCmd(const BuildContext& ctx, const LaunchConfig& cfg) {
  auto exe = resolveNativeExePath(cfg);
  if (!exe.ok()) return exe.error();
  std::vector<std::string> env = cfg.env;
  appendContentDbEnv(ctx, cfg, env);
  // The working directory follows the resolved executable, which may lie elsewhere than the
  // record's engine path.
  return LaunchCommand{*exe, cfg.args, dirOf(*exe), std::move(env)};
}

}  // namespace orvod::launch
