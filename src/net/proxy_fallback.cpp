/*
 * Sends a request over one of two transports, with or without proxy, and tries again after certain
 * errors. The outer loop repeats the whole attempt after a TLS corruption error, so the route is
 * chosen anew each time; the inner step falls back from proxy to direct within one attempt. The
 * tests at the end classify errors by message text and requests by URL.
 */
#include "net/proxy_fallback.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/strings.h"
#include "net/content_hosts.h"
#include "net/proxy_env.h"
#include "net/url.h"

namespace orvod::net {
namespace {

std::string hostPortOf(const Request& req) {
  auto url = parseUrl(req.url);
  return url.ok() ? url->hostPort() : req.url;
}

}  // namespace

ProxyFallbackTransport::ProxyFallbackTransport(std::shared_ptr<RoundTripper> withProxy_,
                                               std::shared_ptr<RoundTripper> withoutProxy_,
                                               const Clock& clock)
    : withProxy(std::move(withProxy_)), withoutProxy(std::move(withoutProxy_)), clock_(clock) {}

Result<Response> ProxyFallbackTransport::roundTrip(const Request& req) {
  for (int attempt = 1;; ++attempt) {
    auto resp = roundTripOnce(req);
    if (resp.ok()) return resp;
    Error err = resp.error();
    if (!isTLSCorruption(err) || attempt == kMaxAttempts) return err;
    logf("TLS glitch for {} ({}), retry {}/{}", hostPortOf(req), err.message(), attempt + 1,
         kMaxAttempts);
    // Waits 200 ms after the first failure and 200 ms longer after each further one. If the wait
    // fails, its error replaces the TLS error.
    if (Error stop = clock_.sleepFor(req.ctx, std::chrono::milliseconds(200 * attempt));
        !stop.ok()) {
      return stop.wrap(requestPrefix(req.method, req.url));
    }
  }
}

Result<Response> ProxyFallbackTransport::roundTripOnce(const Request& req) {
  // A direct attempt has no second route: its error goes back without trying the proxy transport.
  if (preferDirectFirst(req)) return withoutProxy->roundTrip(req);
  auto resp = withProxy->roundTrip(req);
  if (resp.ok()) return resp;
  Error err = resp.error();
  if (!isProxyFailure(err)) return err;
  logf("proxy unavailable ({}), retrying without proxy", err.message());
  return withoutProxy->roundTrip(req);
}

std::shared_ptr<RoundTripper> newProxyFallbackTransport(const TransportSettings& settings) {
  return std::make_shared<ProxyFallbackTransport>(
      newCurlTransport(settings, ProxyRule::Environment),
      newCurlTransport(settings, ProxyRule::Never));
}

// Depends on the wording of the messages; a changed text in the transport would silently stop the
// retries.
bool isTLSCorruption(const Error& err) {
  if (err.ok()) return false;
  std::string text = toLowerAscii(err.message());
  for (const char* fragment :
       {"bad record mac", "local error: tls", "tls: handshake failure", "tls: oversized record",
        "wrong version number", "record overflow", "tls: unexpected message"}) {
    if (text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool isProxyFailure(const Error& err) {
  if (err.ok()) return false;
  std::string text = toLowerAscii(err.message());
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  // A refused connection alone is not enough, since the target server can refuse too; the text
  // must also mention the proxy.
  return has("proxyconnect") || has("proxy authentication required") ||
         (has("proxy") && has("refused"));
}

bool preferDirectFirst(const Request& req) {
  if (req.url.empty()) return false;
  // An unusable proxy setting also gives false here, so such a request can still go direct.
  if (hasConfiguredProxy(req)) return false;
  auto url = parseUrl(req.url);
  if (!url.ok() || url->host.empty()) return false;
  const auto& settings = contentHostSettings();
  for (const auto& host : settings.hosts) {
    if (url->host == host) return true;
  }
  // The dot keeps a host that merely ends in the same letters from matching; this test does not
  // accept the bare domain.
  const std::string suffix = "." + settings.domain;
  if (url->host.size() > suffix.size() &&
      url->host.compare(url->host.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return true;
  }
  return url->port == "5001";
}

}  // namespace orvod::net
