// One request over a lent libcurl slot: set-up, the drive loop up to the
// response headers, and the pull body that drives it further on each read.
// Internal to the curl transport.
#pragma once

#include <memory>
#include <optional>

#include "core/error.h"
#include "net/curl_pool.h"
#include "net/http_types.h"
#include "net/proxy_env.h"
#include "net/transport.h"

namespace orvod::net {

// Sends `req` on a slot of `pool` and returns once the response headers are
// in; the response body keeps the slot until it is closed.
Result<Response> curlRoundTrip(const std::shared_ptr<CurlPool>& pool,
                               const TransportSettings& settings, const Request& req,
                               const std::optional<Proxy>& proxy);

}  // namespace orvod::net
