/*
 * Gathers what starting the client takes into one LaunchConfig: program, arguments, environment,
 * log directory and .NET host. prepareLaunchConfig gets the base environment from clientEnv and
 * then prepends library directories to it. Failing to prepare the program or the libraries ends it
 * with an error, while an unresolved .NET host is only recorded in the config.
 */
#include "app/launch_prepare.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/service.h"
#include "core/log.h"
#include "engine/engine_install.h"
#include "engine/module_deps.h"
#include "launch/client_args.h"
#include "launch/client_env.h"
#include "launch/engine_lookup.h"
#include "platform/dotnet_runtime.h"
#include "platform/mac_libraries.h"
#include "server/info_fetch.h"
#include "sys/env_list.h"
#include "sys/own_executable.h"
#include "sys/own_files.h"

namespace orvod::launch {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> clientEnv(Service& svc, const LaunchRequest& req,
                                   const ServerInfoResult& server, std::int64_t versionId,
                                   const fs::path& logDir) {
  ClientEnvInputs in;
  in.inherited = currentEnviron();
  in.modules = getModuleEnv(svc.db(), svc.modulesDir, versionId);
  in.launcherPath = ownExecutablePath();
  (void)makeOwnDirs(logDir);  // a failure surfaces when the log is opened
  in.clientLogPath = (logDir / "client.mac.log").string();
  in.authServer = req.authServer;
  // The server's auth data is optional; without it authPublicKey keeps its default.
  if (server.info.auth) in.authPublicKey = server.info.auth->public_key;
  in.loginToken = req.loginToken;
  in.userId = req.userId;
  return buildClientEnv(in);
}

}  // namespace

Result<LaunchConfig> prepareLaunchConfig(Service& svc, const LaunchRequest& req,
                                         const ServerInfoResult& server, const BuildInfo& build,
                                         std::int64_t versionId) {
  LaunchConfig cfg;
  const fs::path engineDir = svc.enginesDir / build.engine_version;
  cfg.engineDir = engineDir.string();
  auto program = prepareEngineExecutable(
      cfg.engineDir, getEngineExecutable(svc.enginesDir, build.engine_version).string());
  if (!program.ok()) return program.error();
  // The program to start is the path prepareEngineExecutable returned, not the one passed to it.
  cfg.enginePath = *program;

  cfg.args = buildClientArgs({req.username, server.connectAddress, server.parsedAddress}, build);
  const fs::path logDir = svc.baseDir / "logs";
  std::vector<std::string> env = clientEnv(svc, req, server, versionId, logDir);

  auto extraLibs = platform::ensureMacLibraries(svc.ops(), svc.baseDir, engineDir);
  if (!extraLibs.ok()) return extraLibs.error();
  env = prependLibraryDir(std::move(env), extraLibs->string());
  // Prepended last, so the engine's resources come ahead of the extra libraries: with those in /x
  // and the resources in /r, the order is /r, then /x.
  env = prependLibraryDir(std::move(env), platform::engineResourcesDir(engineDir).string());

  const fs::path dllPath = platform::engineResourcesDir(engineDir) / "Zendro.Client.dll";
  cfg.dllPath = dllPath.string();
  std::error_code ec;
  // With the error_code overload a failed lookup counts as absent instead of throwing. Without the
  // DLL no runtime is resolved, and both dotnetPath and dotnetError stay unset.
  if (fs::exists(dllPath, ec)) {
    auto dotnet = platform::resolveDotnetRuntime(svc.ops(), dllPath, engineDir);
    if (dotnet.ok()) {
      cfg.dotnetPath = dotnet->string();
    } else {
      logf("dotnet runtime: {} (will try native .exe if available)", dotnet.error().message());
      // Carried in the config rather than returned, so that the launch can go on and the reason is
      // still at hand later.
      cfg.dotnetError = dotnet.error();
    }
  }

  cfg.env = std::move(env);
  cfg.logDir = logDir.string();
  cfg.versionId = versionId;
  cfg.build = build;
  return cfg;
}

}  // namespace orvod::launch
