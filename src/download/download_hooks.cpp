#include "download/download_hooks.h"

#include "bridge/operation.h"
#include "net/proxy_fallback.h"

namespace orvod {

void retryPause(const DownloadHooks& hooks, OperationControl& ops, std::chrono::milliseconds d) {
  if (hooks.sleep) {
    hooks.sleep(d);
    return;
  }
  // A cancel cuts the pause short; the caller's next checkpoint sees it.
  (void)net::sleepWithContext(ops.slot().ctx, d);
}

ProgressClock::time_point hookNow(const DownloadHooks& hooks) {
  return hooks.now ? hooks.now() : ProgressClock::now();
}

}  // namespace orvod
