/*
 * Runs either one named launch mode or a chain of fallbacks. The chain moves on when an attempt
 * fails and checks for cancellation between attempts, so a cancelled launch does not start another
 * client.
 */
#include "launch/launch_order.h"

#include "core/log.h"
#include "core/operation.h"
#include "launch/launch_modes.h"
#include "launch/loader_assets.h"
#include "launch/supervisor.h"

namespace orvod::launch {
namespace {

// An empty callback counts as not cancelled.
bool abortedNow(const LaunchRunner& runner) { return runner.aborted && runner.aborted(); }

}  // namespace

Error runLaunchMode(const LaunchRunner& runner, const std::string& mode, const LaunchConfig& cfg) {
  Error result;
  if (mode == "direct") {
    result = runner.modes.launchModeDirect(cfg);
  } else if (mode == "loader") {
    result = runner.modes.launchModeCsLoader(cfg);
  } else if (mode == "extract") {
    result = runner.modes.launchModeExtract(cfg);
  } else {
    // The comparison is case-sensitive, so "Direct" also ends up here. The automatic order maps
    // cancellation itself and needs no mapping below.
    return runAutomaticOrder(runner, cfg);
  }
  // A mode whose content write-out or runtime download was cancelled ends
  // like every cancelled operation.
  return mapAbortErr(result);
}

Error runAutomaticOrder(const LaunchRunner& runner, const LaunchConfig& cfg) {
  logf("auto: trying extract launch (--mount-dir)");
  const Error extractErr =
      runner.supervisor.tryLaunchWithCrashCheck(cfg, runner.modes.extractBuilder());
  // Success means the client outlived the watch or exited cleanly within it. A quick clean exit
  // therefore ends the order too, and no second client is started.
  if (extractErr.ok()) return {};
  logf("auto: extract failed: {}", extractErr.message());
  if (abortedNow(runner)) return errAborted();

  logf("auto: trying direct launch (content DB env)");
  const Error directErr =
      runner.supervisor.tryLaunchWithCrashCheck(cfg, runner.modes.directBuilder());
  if (directErr.ok()) return {};
  logf("auto: direct failed: {}", directErr.message());
  if (abortedNow(runner)) return errAborted();

  logf("auto: trying native executable launch");
  // This is the plain start without a crash watch: once the process exists the order ends, even if
  // the client crashes a moment later.
  const Error nativeErr = runner.modes.launchModeNativeExe(cfg);
  if (nativeErr.ok()) return {};
  logf("auto: native exe failed: {}", nativeErr.message());
  if (abortedNow(runner)) return errAborted();

  if (findLoaderAssets().present) {
    logf("auto: falling back to C# loader");
    return mapAbortErr(runner.modes.launchModeCsLoader(cfg));
  }
  // The later errors appear only in the log lines above.
  return extractErr.wrap("запуск не удался: ", " (проверьте логи в папке orvo/logs)");
}

}  // namespace orvod::launch
