// Transports: what sends one request and hands back its response, and the
// settings of the libcurl-based one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/http_types.h"

namespace orvod::net {

using Duration = std::chrono::milliseconds;

// Sends a request. Implementations are safe for concurrent use.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // The response (any status) or the error that prevented one. Honours
  // `req.ctx` and `req.deadline` in every phase, body reads included.
  virtual Result<Response> roundTrip(const Request& req) = 0;
};

// Connection set-up of a transport.
struct Dialer {
  Duration connectTimeout{std::chrono::seconds(60)};
  Duration keepAlive{std::chrono::seconds(30)};  // TCP keep-alive period
};

// The dialer of the operation transports: connect 60 s, keep-alive 30 s.
Dialer defaultDialer();

// 60 s, the stall limit of every transport, operation or shared; tests set
// ORVOD_TEST_STALL_SECONDS to a second or two so that a stalled server fails
// quickly.
Duration defaultStallTimeout();

struct TransportSettings {
  Dialer dialer = defaultDialer();
  Duration tlsHandshakeTimeout{std::chrono::seconds(45)};
  // From the end of the request to the response headers; none: no limit.
  std::optional<Duration> responseHeaderTimeout = Duration(std::chrono::seconds(120));
  Duration idleConnTimeout{std::chrono::seconds(90)};
  int maxIdleConns = 32;
  int maxIdleConnsPerHost = 8;
  // Requests in one redirect chain, the first included.
  int maxRequestsPerChain = 10;
  bool http2 = false;  // negotiate HTTP/2 over TLS when offered
  std::optional<Duration> expectContinueTimeout;
  // Host name overrides in libcurl's "HOST:PORT:ADDRESS" form, used in place
  // of the resolver (tests point names at the loopback this way).
  std::vector<std::string> resolve;
  // A transfer that receives no byte for this long, once connected, fails
  // (whole seconds, at least one); none: no limit. A paused transfer (its
  // reader busy) is not counted as stalled.
  std::optional<Duration> stallTimeout = defaultStallTimeout();
};

// Settings of the two transports behind each operation client.
TransportSettings operationTransportSettings();
// Settings of the shared default client's transport.
TransportSettings defaultTransportSettings();

enum class ProxyRule {
  Environment,  // the proxy `combinedProxy` chooses for each request, if any
  Never,        // always a direct connection
};

// A libcurl transport with a connection pool of its own.
std::shared_ptr<RoundTripper> newCurlTransport(TransportSettings settings, ProxyRule rule);

}  // namespace orvod::net
