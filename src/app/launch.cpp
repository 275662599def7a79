/*
 * Carries a launch request from a server address to a started client: the build is made ready
 * through the same content and engine steps as an install, a launch record is prepared from it,
 * and a launch mode starts the game. Unlike an install, this code does not write the content cache
 * itself but lends the modes a callback for it in the BuildContext. Everything after the server
 * lookup runs in one operation.
 */
#include "app/launch.h"

#include <cstdlib>

#include "app/install.h"
#include "app/launch_prepare.h"
#include "app/server_build.h"
#include "app/service.h"
#include "content/materialize.h"
#include "core/log.h"
#include "core/stages.h"
#include "download/space_check.h"
#include "engine/engine_install.h"
#include "launch/command_builders.h"
#include "launch/game_kill.h"
#include "launch/launch_log.h"
#include "launch/launch_modes.h"
#include "launch/launch_order.h"
#include "launch/supervisor.h"
#include "platform/dotnet_runtime.h"

namespace orvod::launch {
namespace {

// The callbacks hold the Service by reference, so the context must not outlive it; launchGame
// keeps it as a local.
BuildContext buildContextFor(Service& svc) {
  BuildContext ctx;
  ctx.contentDbPath = svc.contentDbPath.string();
  ctx.contentCacheDir = svc.contentCacheDir.string();
  ctx.materializeAllContent = [&svc](std::int64_t id, const std::string& dir) {
    Error err = materializeAllContent(svc.ops(), svc.db(), svc.materializeLocks(), id, dir,
                                      svc.contentCacheDir, &svc.earlyTakes());
    // An unfinished tree is rebuilt whole next time; meanwhile it would keep
    // a full disk full for the modes tried after this one.
    if (err.is(ErrorKind::DiskFull)) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    return err;
  };
  ctx.engineZipPath = [&svc](const std::string& v) {
    return getEngineZipPath(svc.enginesDir, v).string();
  };
  ctx.engineSignature = [&svc](const std::string& v) {
    return getEngineSignature(svc.enginesDir, v);
  };
  ctx.resolveDotnetRuntime = [&svc](const std::string& dll,
                                    const std::string& engineDir) -> Result<std::string> {
    auto host = platform::resolveDotnetRuntime(svc.ops(), dll, engineDir);
    if (!host.ok()) return host.error();
    return host->string();
  };
  return ctx;
}

std::string launchModeSetting() {
  const char* v = std::getenv("ORVO_LAUNCH_MODE");
  // An unset variable gives the same empty mode as an empty one. A std::string must not be built
  // from a null pointer.
  return v != nullptr ? v : "";
}

}  // namespace

Error launchGame(Service& svc, const LaunchRequest& req) {
  // Runs before anything that can end the request, so a launch that fails early has rotated the
  // log too.
  rotateLaunchLog((svc.baseDir / "logs").string());
  auto prepared = prepareServerBuild(svc, req.serverAddress);
  if (!prepared.ok()) return prepared.error();
  const BuildInfo& build = prepared->build;

  OperationScope operation(svc.ops());
  const EarlyTakesSlot::Scope early(svc.earlyTakes());
  auto versionId = ensureContentAndEngine(svc, build);
  if (!versionId.ok()) return nameDiskFull(mapAbortErr(versionId.error()));
  if (svc.ops().isAborted()) return errAborted();
  svc.ops().emit({.stage = stage::kLaunching, .message = "Запуск игры"});

  auto cfg = prepareLaunchConfig(svc, req, prepared->server, build, *versionId);
  // A cancel during the library or runtime downloads ends like any other.
  if (!cfg.ok()) return nameDiskFull(mapAbortErr(cfg.error()));

  const std::string mode = launchModeSetting();
  logf("launch mode: {:?} (dotnet={} dll={})", mode, cfg->dotnetPath, cfg->dllPath);
  const BuildContext ctx = buildContextFor(svc);
  // The context and the supervisor are declared before the modes that use them, and so are
  // destroyed after them.
  GameSupervisor supervisor(svc.game(), [&svc](const ProgressPayload& p) { svc.ops().emit(p); });
  LaunchModes modes(ctx, supervisor);
  return nameDiskFull(
      runLaunchMode({modes, supervisor, [&svc] { return svc.ops().isAborted(); }}, mode, *cfg));
}

// The argument's type selects the overload for a process slot, so this does not call itself.
Error killGame(Service& svc) { return killGame(svc.game()); }

}  // namespace orvod::launch
