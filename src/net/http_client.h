// HTTP clients: a transport plus the client's own rules (overall time limit,
// redirects). Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>

#include "core/error.h"
#include "net/http_types.h"
#include "net/transport.h"

namespace orvod::net {

struct ClientSettings {
  // From sending the request to the end of reading the body, all repeats and
  // redirects included; none: no limit.
  std::optional<Duration> timeout;
  // Requests in one redirect chain, the first included; one more redirect is
  // an error.
  int maxRequestsPerChain = 10;
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<RoundTripper> transport, ClientSettings settings);

  // Sends `req`, following redirects. The status is not examined: a 404 is a
  // response. The caller owns the response and closes its body.
  Result<Response> send(Request req) const;

 private:
  std::shared_ptr<RoundTripper> transport_;
  ClientSettings settings_;
};

// A client for one operation: a new proxy fallback transport (so new
// connection pools), HTTP/1.1, 1200 s per request.
std::shared_ptr<HttpClient> newOperationClient();
// The same with other settings (tests use short limits).
std::shared_ptr<HttpClient> newOperationClient(const TransportSettings& transport,
                                               ClientSettings client);

// The process-wide client used outside operations: no overall limit, HTTP/2
// when offered, the environment's proxy, no retries and no fallback.
std::shared_ptr<HttpClient> defaultClient();

}  // namespace orvod::net
