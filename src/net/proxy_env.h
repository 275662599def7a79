// The proxy rule: which proxy, if any, the environment configures for a URL.
//
// Our own reading of HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and
// NO_PROXY/no_proxy; the transports hand libcurl exactly this choice.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/http_types.h"
#include "net/url.h"

namespace orvod::net {

struct Proxy {
  std::string url;  // what libcurl is given; may carry credentials: never log it
  Url parsed;
};

// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup processEnv();

// The proxy for `url`: HTTPS_PROXY (else https_proxy) for https URLs,
// HTTP_PROXY (else http_proxy) for http URLs; none for "localhost", a
// loopback address, or a host that NO_PROXY (else no_proxy) lists ("*",
// hosts, domains with or without a leading dot or "*.", IP addresses, CIDR
// ranges, each optionally with ":port"). A value that is not a valid proxy
// URL is an error (kind Proxy) whose text leaves out any credentials.
Result<std::optional<Proxy>> proxyForUrl(const Url& url, const EnvLookup& env);

// proxyForUrl for the request's URL, from the process environment.
Result<std::optional<Proxy>> combinedProxy(const Request& req);
// True when combinedProxy gives a proxy and no error.
bool hasConfiguredProxy(const Request& req);

}  // namespace orvod::net
