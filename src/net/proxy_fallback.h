// The transport of every operation client: a request goes through the proxy
// the environment configures, is repeated directly when the proxy itself
// fails, and the whole attempt is repeated when TLS breaks in transit (tools
// that tamper with traffic cause both).
#pragma once

#include <functional>
#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "net/http_types.h"
#include "net/transport.h"

namespace orvod::net {

// Sleeps for `d` unless `ctx` (may be null) is cancelled first, in which case
// it returns the context's error at once.
using SleepFn = std::function<Error(const ContextPtr& ctx, Duration d)>;
Error sleepWithContext(const ContextPtr& ctx, Duration d);

// Stateless apart from its two inner transports; safe for concurrent use.
class proxyFallbackTransport final : public RoundTripper {
 public:
  static constexpr int kMaxAttempts = 3;

  proxyFallbackTransport(std::shared_ptr<RoundTripper> withProxy,
                         std::shared_ptr<RoundTripper> withoutProxy,
                         SleepFn sleep = sleepWithContext);

  // Up to three attempts while TLS breaks, 200 ms and 400 ms apart.
  Result<Response> RoundTrip(const Request& req) override;
  // One attempt: direct for content hosts, otherwise through the proxy with
  // one direct repeat when the proxy fails.
  Result<Response> roundTripOnce(const Request& req);

 private:
  std::shared_ptr<RoundTripper> withProxy;
  std::shared_ptr<RoundTripper> withoutProxy;
  SleepFn sleep_;
};

// A fallback transport over two new curl transports with `settings`.
std::shared_ptr<RoundTripper> newProxyFallbackTransport(
    const TransportSettings& settings = operationTransportSettings());
// The transport of a new operation client.
std::shared_ptr<RoundTripper> newHTTPTransport();

// TLS broken in transit: a bad record MAC, a handshake-failure or
// unexpected-message alert, an oversized record, a reply that is not TLS.
bool isTLSCorruption(const Error& err);
// The proxy could not be reached, refused the tunnel, or wants credentials.
bool isProxyFailure(const Error& err);
// True for requests to the content hosts, the content domain or port 5001
// when no proxy applies to them.
bool preferDirectFirst(const Request& req);

}  // namespace orvod::net
