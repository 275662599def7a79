// Starting the game client and following it to its end.
//
// Two ways to start: `startGameProcess`, a plain start in a new process group
// that reports "completed" at once, and `tryLaunchWithCrashCheck`, a start
// watched for an early crash (three seconds unless configured otherwise) so
// that the next launch mode can be tried. Both describe the launch in the
// launch log and send the game's output there, record the process in the
// slot and report its end as "game-exited".
//
// The slot and whatever `emit` reaches must outlive the game: waiter tasks
// use them until the process has ended (the daemon keeps both until exit).
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/progress.h"
#include "launch/launch_config.h"

namespace orvod::launch {

class GameProcessSlot;

struct SupervisorOptions {
  std::chrono::milliseconds crashWatch{3000};
  // The system command that opens an application bundle when its main
  // program cannot be started directly.
  std::string openCommand = "open";
};

class GameSupervisor {
 public:
  GameSupervisor(GameProcessSlot& slot, ProgressFn emit, SupervisorOptions options = {});

  Error startGameProcess(const LaunchConfig& cfg, const LaunchCommand& cmd);
  Error tryLaunchWithCrashCheck(const LaunchConfig& cfg, const BuildCmdFn& buildCmd);

 private:
  Error openBundle(const LaunchConfig& cfg, const LaunchCommand& cmd, const Error& startErr);
  void emitStage(const char* stage, const char* message) const;

  GameProcessSlot& slot_;
  ProgressFn emit_;
  SupervisorOptions options_;
};

}  // namespace orvod::launch
