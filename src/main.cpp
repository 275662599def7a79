// orvod: the launcher's back end. Speaks JSON lines on standard input and
// output; diagnostics go to standard error.
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/base_dir.h"
#include "app/service.h"
#include "bridge/main_loop.h"
#include "bridge/output.h"
#include "core/log.h"
#include "net/electron_http.h"
#include "net/fetch_results.h"
#include "net/request_route.h"
#include "sys/fd_limit.h"

int main(int argc, char** argv) {
  // A front end that went away must surface as a write error, not kill us.
  signal(SIGPIPE, SIG_IGN);
  // Each connection costs descriptors; the default soft limit runs out long
  // before the system's.
  if (auto raised = orvod::raiseOpenFileLimit(); !raised.ok()) {
    orvod::logf("cannot raise the open file limit: {}", raised.error().message());
  }

  const auto baseDir = orvod::resolveBaseDir(argc > 1 ? argv[1] : nullptr);
  // Both live until _exit: detached request tasks may use them to the end.
  auto* out = new orvod::Output(STDOUT_FILENO);
  auto service =
      orvod::newService(baseDir, [out](const orvod::ProgressPayload& p) { out->writeProgress(p); });
  orvod::net::setElectronFetchEmitter(
      [out](const nlohmann::ordered_json& event) { return out->writeEvent(event); });
  // Installed always; each request checks ORVO_HTTP_VIA_ELECTRON itself.
  orvod::net::setFrontendRoute(
      std::make_shared<orvod::net::ElectronRoute>(service->ops(), service->downloadsDir));

  orvod::runMainLoop(STDIN_FILENO, *service, *out);

  // Input is over: leave at once, without waiting for running tasks and
  // without running destructors under them. Every line was already flushed.
  service.release();
  _exit(0);
}
