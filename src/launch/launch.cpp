/*
 * Carries a launch request from the server address to a started client. The server's answer picks
 * the build, the build's content and engine are installed, a launch record is filled from them,
 * and a launch mode turns that record into a process. A failing step ends the launch with its
 * error, and cancellation is reported as the common aborted error.
 */
#include "launch/launch.h"

#include <cstdlib>

#include "bridge/service.h"
#include "content/content_db.h"
#include "content/engine_override.h"
#include "content/install.h"
#include "content/materialize.h"
#include "core/log.h"
#include "engine/engine_install.h"
#include "launch/command_builders.h"
#include "launch/launch_modes.h"
#include "launch/launch_order.h"
#include "launch/launch_prepare.h"
#include "launch/supervisor.h"
#include "platform/dotnet_runtime.h"
#include "server/info_fetch.h"

namespace orvod::launch {
namespace {

// The callbacks hold the service by reference, so the context must not outlive it.
BuildContext buildContextFor(Service& svc) {
  BuildContext ctx;
  ctx.contentDbPath = svc.contentDbPath.string();
  ctx.contentCacheDir = svc.contentCacheDir.string();
  ctx.materializeAllContent = [&svc](std::int64_t id, const std::string& dir) {
    return materializeAllContent(svc, id, dir);
  };
  ctx.engineZipPath = [&svc](const std::string& v) { return getEngineZipPath(svc, v).string(); };
  ctx.engineSignature = [&svc](const std::string& v) { return getEngineSignature(svc, v); };
  ctx.resolveDotnetRuntime = [&svc](const std::string& dll,
                                    const std::string& engineDir) -> Result<std::string> {
    auto host = platform::resolveDotnetRuntime(svc.ops(), dll, engineDir);
    if (!host) return host.error();
    return host->string();
  };
  return ctx;
}

std::string launchModeSetting() {
  const char* v = std::getenv("ORVO_LAUNCH_MODE");
  return v != nullptr ? v : "";
}

}  // namespace

Error Launch(Service& svc, const LaunchRequest& req) {
  auto server = getServerInfo(svc.ops(), req.serverAddress);
  if (!server) return server.error();
  const BuildInfo build = applyEngineOverride(svc.ops(), server->build);
  // Tested after the override, so a version supplied by the override counts as well.
  if (build.engine_version.empty()) return Error::make("Server did not report engine version");
  if (Error err = ensureDb(svc)) return err;

  // Lives until the return, so the downloads, the preparation and the launch modes all fall within
  // one operation.
  OperationScope operation(svc.ops());
  auto versionID = ensureContentAndEngine(svc, build);
  if (!versionID) return mapAbortErr(versionID.error());
  // Catches a cancel that arrived too late to make the installation itself fail.
  if (svc.isAborted()) return errAborted();
  svc.emit({.stage = "launching", .message = "Запуск игры"});

  auto cfg = prepareLaunchConfig(svc, req, *server, build, *versionID);
  // A cancel during the library or runtime downloads ends like any other.
  if (!cfg) return mapAbortErr(cfg.error());

  const std::string mode = launchModeSetting();
  logf("launch mode: {:?} (dotnet={} dll={})", mode, cfg->dotnetPath, cfg->dllPath);
  const BuildContext ctx = buildContextFor(svc);
  // The supervisor ends with this function, but its detached waiter keeps a copy of this callback
  // and a pointer to the slot. The service must therefore outlive the game's waiter.
  GameSupervisor supervisor(svc.game(), [&svc](const ProgressPayload& p) { svc.emit(p); });
  LaunchModes modes(ctx, supervisor);
  return runLaunchMode({modes, supervisor, [&svc] { return svc.isAborted(); }}, mode, *cfg);
}

}  // namespace orvod::launch
