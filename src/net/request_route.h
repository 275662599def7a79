// The one routing function of every HTTP request: binds the request to the
// running operation (its context and client), offers it to the front-end
// route when one is installed, and turns every form of cancellation into
// errAborted.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "net/http_types.h"

namespace orvod {
class OperationControl;
}

namespace orvod::net {

// A route that sends requests through the front end's network stack.
// Installed once at start-up; safe for concurrent use.
class FrontendRoute {
 public:
  virtual ~FrontendRoute() = default;
  // Whether the route is switched on now.
  virtual bool enabled() const = 0;
  // Sends `req` (already bound to the operation's context). May replace the
  // request's body with an in-memory copy so that a direct repeat can send it
  // again. A failure other than an abort makes doHTTP go direct.
  virtual Result<Response> send(Request& req) = 0;
};

// Installs (or, with null, removes) the front-end route.
void setFrontendRoute(std::shared_ptr<FrontendRoute> route);

// Sends `req`: during an operation on the operation's client and bound to its
// context (whatever context the request carried is dropped); otherwise on the
// shared default client with the request's own context. The status is not
// examined. Cancellation, a pending cancel or the operation's cancelled
// context all give errAborted.
Result<Response> doHTTP(OperationControl& ops, Request req);
// doHTTP of a GET without body or extra headers; a malformed URL is returned
// as the error it is.
Result<Response> httpGet(OperationControl& ops, std::string_view url);

}  // namespace orvod::net
