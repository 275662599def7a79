#include "net/request_route.h"

#include <mutex>

#include "core/log.h"
#include "core/operation.h"
#include "net/http_client.h"
#include "net/url.h"

namespace orvod::net {
namespace {

// Process-wide on purpose, not in the Service: the route is installed once at
// start-up, before any request runs, and every HTTP request of the process
// (inside an operation or not, from any subsystem) consults it through
// doHTTP, which takes only the operation control.
std::mutex routeMu;
std::shared_ptr<FrontendRoute> installedRoute;

std::shared_ptr<FrontendRoute> currentRoute() {
  std::lock_guard<std::mutex> lock(routeMu);
  return installedRoute;
}

bool isCancellation(const Error& err) {
  return err.is(ErrorKind::Aborted) || err.is(ErrorKind::Canceled);
}

}  // namespace

void setFrontendRoute(std::shared_ptr<FrontendRoute> route) {
  std::lock_guard<std::mutex> lock(routeMu);
  installedRoute = std::move(route);
}

Result<Response> doHTTP(OperationControl& ops, Request req) {
  OperationControl::Slot slot = ops.slot();
  std::shared_ptr<HttpClient> client = slot.client ? slot.client : defaultClient();
  if (slot.ctx) req.ctx = slot.ctx;

  if (auto route = currentRoute(); route && route->enabled()) {
    auto resp = route->send(req);
    if (resp.ok()) return resp;
    Error err = resp.error();
    if (isCancellation(err) || ops.isAborted()) return errAborted();
    auto url = parseUrl(req.url);
    logf("Chromium HTTP failed for {} ({}), falling back to libcurl",
         url.ok() ? url->hostPort() : req.url, err.message());
  }

  auto resp = client->send(std::move(req));
  if (resp.ok()) return resp;
  Error err = resp.error();
  if (isCancellation(err) || ops.isAborted()) return errAborted();
  if (slot.ctx && slot.ctx->err().is(ErrorKind::Canceled)) return errAborted();
  return mapAbortErr(err);
}

Result<Response> httpGet(OperationControl& ops, std::string_view url) {
  auto req = newRequest("GET", std::string(url));
  if (!req.ok()) return req.error();
  return doHTTP(ops, std::move(*req));
}

}  // namespace orvod::net
