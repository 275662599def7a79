// The transport of every operation client: a request goes through the proxy
// the environment configures, is repeated directly when the proxy itself
// fails, and the whole attempt is repeated when TLS breaks in transit (tools
// that tamper with traffic cause both).
#pragma once

#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "net/http_types.h"
#include "net/transport.h"

namespace orvod::net {

// Stateless apart from its two inner transports; safe for concurrent use.
class ProxyFallbackTransport final : public RoundTripper {
 public:
  static constexpr int kMaxAttempts = 3;

  ProxyFallbackTransport(std::shared_ptr<RoundTripper> withProxy,
                         std::shared_ptr<RoundTripper> withoutProxy,
                         const Clock& clock = realClock());

  // Up to three attempts while TLS breaks, 200 ms and 400 ms apart.
  Result<Response> roundTrip(const Request& req) override;
  // One attempt: direct for content hosts, otherwise through the proxy with
  // one direct repeat when the proxy fails.
  Result<Response> roundTripOnce(const Request& req);

 private:
  std::shared_ptr<RoundTripper> withProxy;
  std::shared_ptr<RoundTripper> withoutProxy;
  const Clock& clock_;  // the pause between attempts
};

// A fallback transport over two new curl transports with `settings`.
std::shared_ptr<RoundTripper> newProxyFallbackTransport(
    const TransportSettings& settings = operationTransportSettings());

// TLS broken in transit: a bad record MAC, a handshake-failure or
// unexpected-message alert, an oversized record, a reply that is not TLS.
bool isTLSCorruption(const Error& err);
// The proxy could not be reached, refused the tunnel, or wants credentials.
bool isProxyFailure(const Error& err);
// True for requests to the content hosts, the content domain or port 5001
// when no proxy applies to them.
bool preferDirectFirst(const Request& req);

}  // namespace orvod::net
