/*
 * Builds the round tripper that sends requests over a shared pool of libcurl slots, together with
 * the settings and limits it can be given. For each request the transport picks a proxy from the
 * environment if its rule says so, then hands pool, settings and proxy to curlRoundTrip.
 */
#include <cstdlib>
#include <memory>

#include "net/curl_errors.h"
#include "net/curl_pool.h"
#include "net/curl_transfer.h"
#include "net/proxy_env.h"
#include "net/transport.h"

namespace orvod::net {
namespace {

class CurlTransport final : public RoundTripper {
 public:
  CurlTransport(TransportSettings settings, ProxyRule rule)
      : settings_(std::move(settings)),
        rule_(rule),
        pool_(std::make_shared<CurlPool>(settings_.maxIdleConns, settings_.maxIdleConnsPerHost,
                                         settings_.idleConnTimeout)) {}

  Result<Response> roundTrip(const Request& req) override {
    std::optional<Proxy> proxy;
    if (rule_ == ProxyRule::Environment) {
      auto chosen = combinedProxy(req);
      // Without a proxy decision the request ends here, before the pool is touched; the prefix
      // adds the method and URL to the error.
      if (!chosen.ok()) return chosen.error().wrap(requestPrefix(req.method, req.url));
      proxy = std::move(*chosen);
    }
    return curlRoundTrip(pool_, settings_, req, proxy);
  }

 private:
  // Must stay declared before pool_: members are initialized in declaration order, and the pool's
  // limits are read from settings_.
  const TransportSettings settings_;
  const ProxyRule rule_;
  // Shared with the bodies in flight, which return their slots to it.
  std::shared_ptr<CurlPool> pool_;
};

}  // namespace

Dialer defaultDialer() { return Dialer{}; }

Duration defaultStallTimeout() {
  // Test-only: a short stall limit, so that tests of stalled servers take
  // seconds, not minutes.
  if (const char* v = std::getenv("ORVOD_TEST_STALL_SECONDS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long seconds = std::strtol(v, &end, 10);
    // The whole value must be a positive number: "5" gives 5 s, while "5s", "0" and "-5" fall
    // through to 60 s.
    if (*end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(60);
}

TransportSettings operationTransportSettings() { return TransportSettings{}; }

TransportSettings defaultTransportSettings() {
  TransportSettings s;
  s.dialer.connectTimeout = std::chrono::seconds(30);
  s.tlsHandshakeTimeout = std::chrono::seconds(10);
  s.responseHeaderTimeout.reset();
  s.maxIdleConns = 100;
  s.maxIdleConnsPerHost = 2;
  s.http2 = true;
  s.expectContinueTimeout = std::chrono::seconds(1);
  return s;
}

std::shared_ptr<RoundTripper> newCurlTransport(TransportSettings settings, ProxyRule rule) {
  // libcurl needs its global set-up before handles are used, so this precedes the transport.
  curlGlobalInit();
  return std::make_shared<CurlTransport>(std::move(settings), rule);
}

}  // namespace orvod::net
