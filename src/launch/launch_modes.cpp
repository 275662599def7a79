/*
 * Joins command builders to the supervisor. A mode passes its builder to one shared routine that
 * builds, logs and starts the command, while the watched start receives a builder as a callback
 * and does those steps itself.
 */
#include "launch/launch_modes.h"

#include "core/log.h"
#include "launch/launch_log.h"
#include "launch/supervisor.h"

namespace orvod::launch {

// A builder's error is returned before anything is started. Success means that the process was
// started, not that it kept running.
Error LaunchModes::run(const char* mode, const LaunchConfig& cfg,
                       Result<LaunchCommand> (*build)(const BuildContext&, const LaunchConfig&)) {
  auto cmd = build(ctx_, cfg);
  if (!cmd.ok()) return cmd.error();
  logf("launch mode={}: {} {}", mode, cmd->cmdPath, joinArgs(cmd->cmdArgs));
  return supervisor_.startGameProcess(cfg, *cmd);
}

Error LaunchModes::launchModeDirect(const LaunchConfig& cfg) {
  return run("direct", cfg, buildDirectCmd);
}

Error LaunchModes::launchModeExtract(const LaunchConfig& cfg) {
  return run("extract", cfg, buildExtractCmd);
}

Error LaunchModes::launchModeNativeExe(const LaunchConfig& cfg) {
  return run("native-exe", cfg, buildNativeExeCmd);
}

Error LaunchModes::launchModeCsLoader(const LaunchConfig& cfg) {
  return run("loader", cfg, buildCsLoaderCmd);
}

BuildCmdFn LaunchModes::directBuilder() const {
  // Binds to the context itself and not to this object, so the callback stays usable for as long
  // as the context lives.
  return [&ctx = ctx_](const LaunchConfig& cfg) { return buildDirectCmd(ctx, cfg); };
}

BuildCmdFn LaunchModes::extractBuilder() const {
  return [&ctx = ctx_](const LaunchConfig& cfg) { return buildExtractCmd(ctx, cfg); };
}

}  // namespace orvod::launch
