// Choosing how to start the client: the mode ORVO_LAUNCH_MODE names, or the
// automatic order that tries one mode after another.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "launch/launch_config.h"

namespace orvod::launch {

class GameSupervisor;
class LaunchModes;

struct LaunchRunner {
  LaunchModes& modes;
  GameSupervisor& supervisor;
  // Whether the launch's operation was cancelled; the automatic order stops
  // with "aborted" then instead of trying the next mode.
  std::function<bool()> aborted;
};

// "direct", "loader" and "extract" (exactly) run that one mode; any other
// value, "" included, runs the automatic order.
Error runLaunchMode(const LaunchRunner& runner, const std::string& mode, const LaunchConfig& cfg);

// Extract and then direct, each watched for an early crash; then the native
// executable; then the loader when it is present, whatever its outcome.
// Without a loader the failure names the extract attempt's error:
// "запуск не удался: <error> (проверьте логи в папке orvo/logs)".
Error runAutomaticOrder(const LaunchRunner& runner, const LaunchConfig& cfg);

}  // namespace orvod::launch
