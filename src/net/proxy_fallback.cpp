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
  return url ? url->hostPort() : req.url;
}

}  // namespace

Error sleepWithContext(const ContextPtr& ctx, Duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return {};
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Wait>();
  auto id = ctx->addWaker([w] {
    std::lock_guard<std::mutex> lock(w->mu);
    w->woken = true;
    w->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(w->mu);
    w->cv.wait_for(lock, d, [&] { return w->woken; });
  }
  ctx->removeWaker(id);
  return ctx->err();
}

proxyFallbackTransport::proxyFallbackTransport(std::shared_ptr<RoundTripper> withProxy_,
                                               std::shared_ptr<RoundTripper> withoutProxy_,
                                               SleepFn sleep)
    : withProxy(std::move(withProxy_)),
      withoutProxy(std::move(withoutProxy_)),
      sleep_(std::move(sleep)) {}

Result<Response> proxyFallbackTransport::RoundTrip(const Request& req) {
  for (int attempt = 1;; ++attempt) {
    auto resp = roundTripOnce(req);
    if (resp) return resp;
    Error err = resp.error();
    if (!isTLSCorruption(err) || attempt == kMaxAttempts) return err;
    logf("TLS glitch for {} ({}), retry {}/{}", hostPortOf(req), err.message(), attempt + 1,
         kMaxAttempts);
    if (Error stop = sleep_(req.ctx, Duration(200 * attempt))) {
      return stop.wrap(opWord(req.method) + " \"" + req.url + "\": ");
    }
  }
}

Result<Response> proxyFallbackTransport::roundTripOnce(const Request& req) {
  if (preferDirectFirst(req)) return withoutProxy->RoundTrip(req);
  auto resp = withProxy->RoundTrip(req);
  if (resp) return resp;
  Error err = resp.error();
  if (!isProxyFailure(err)) return err;
  logf("proxy unavailable ({}), retrying without proxy", err.message());
  return withoutProxy->RoundTrip(req);
}

std::shared_ptr<RoundTripper> newProxyFallbackTransport(const TransportSettings& settings) {
  return std::make_shared<proxyFallbackTransport>(
      newCurlTransport(settings, ProxyRule::Environment),
      newCurlTransport(settings, ProxyRule::Never));
}

std::shared_ptr<RoundTripper> newHTTPTransport() { return newProxyFallbackTransport(); }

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
  return has("proxyconnect") || has("proxy authentication required") ||
         (has("proxy") && has("refused"));
}

bool preferDirectFirst(const Request& req) {
  if (req.url.empty()) return false;
  if (hasConfiguredProxy(req)) return false;
  auto url = parseUrl(req.url);
  if (!url || url->host.empty()) return false;
  const auto& settings = contentHostSettings();
  for (const auto& host : settings.hosts) {
    if (url->host == host) return true;
  }
  const std::string suffix = "." + settings.domain;
  if (url->host.size() > suffix.size() &&
      url->host.compare(url->host.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return true;
  }
  return url->port == "5001";
}

}  // namespace orvod::net
