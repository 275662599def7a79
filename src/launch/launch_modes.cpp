#include "launch/launch_modes.h"

#include "core/log.h"
#include "launch/launch_log.h"
#include "launch/supervisor.h"

namespace orvod::launch {

Error LaunchModes::run(const char* mode, const launchConfig& cfg,
                       Result<LaunchCommand> (*build)(const BuildContext&, const launchConfig&)) {
  auto cmd = build(ctx_, cfg);
  if (!cmd) return cmd.error();
  logf("launch mode={}: {} {}", mode, cmd->cmdPath, joinArgs(cmd->cmdArgs));
  return supervisor_.startGameProcess(cfg, *cmd);
}

Error LaunchModes::launchModeDirect(const launchConfig& cfg) {
  return run("direct", cfg, buildDirectCmd);
}

Error LaunchModes::launchModeExtract(const launchConfig& cfg) {
  return run("extract", cfg, buildExtractCmd);
}

Error LaunchModes::launchModeNativeExe(const launchConfig& cfg) {
  return run("native-exe", cfg, buildNativeExeCmd);
}

Error LaunchModes::launchModeCsLoader(const launchConfig& cfg) {
  return run("loader", cfg, buildCsLoaderCmd);
}

BuildCmdFn LaunchModes::directBuilder() const {
  return [&ctx = ctx_](const launchConfig& cfg) { return buildDirectCmd(ctx, cfg); };
}

BuildCmdFn LaunchModes::extractBuilder() const {
  return [&ctx = ctx_](const launchConfig& cfg) { return buildExtractCmd(ctx, cfg); };
}

}  // namespace orvod::launch
