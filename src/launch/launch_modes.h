// The four launch modes: build the command, log it, start it with the plain
// start.
#pragma once

#include "core/error.h"
#include "launch/command_builders.h"
#include "launch/launch_config.h"

namespace orvod::launch {

class GameSupervisor;

class LaunchModes {
 public:
  // Both must outlive this object.
  LaunchModes(const BuildContext& ctx, GameSupervisor& supervisor)
      : ctx_(ctx), supervisor_(supervisor) {}

  Error launchModeDirect(const LaunchConfig& cfg);
  Error launchModeExtract(const LaunchConfig& cfg);
  Error launchModeNativeExe(const LaunchConfig& cfg);
  Error launchModeCsLoader(const LaunchConfig& cfg);

  // The builders in the shape the watched start takes.
  BuildCmdFn directBuilder() const;
  BuildCmdFn extractBuilder() const;

 private:
  Error run(const char* mode, const LaunchConfig& cfg,
            Result<LaunchCommand> (*build)(const BuildContext&, const LaunchConfig&));

  const BuildContext& ctx_;
  GameSupervisor& supervisor_;
};

}  // namespace orvod::launch
