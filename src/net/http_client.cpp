#include "net/http_client.h"

#include <algorithm>
#include <chrono>

#include "core/strings.h"
#include "net/proxy_fallback.h"
#include "net/url.h"

namespace orvod::net {
namespace {

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Whether credentials may follow a redirect from `from` to `to`: the same
// host, scheme and port, or an upgrade from http to https on the same host
// that keeps its explicit port or goes from http's default port to https's.
bool keepsCredentials(const Url& from, const Url& to) {
  if (to.host != from.host) return false;
  if (to.scheme == from.scheme) return to.effectivePort() == from.effectivePort();
  if (from.scheme != "http" || to.scheme != "https") return false;
  if (!from.port.empty() && to.port == from.port) return true;
  return from.effectivePort() == "80" && to.effectivePort() == "443";
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<RoundTripper> transport, ClientSettings settings)
    : transport_(std::move(transport)), settings_(settings) {}

Result<Response> HttpClient::send(Request req) const {
  if (settings_.timeout) {
    auto deadline = std::chrono::steady_clock::now() + *settings_.timeout;
    req.deadline = req.deadline ? std::min(*req.deadline, deadline) : deadline;
  }
  for (int n = 1;; ++n) {
    auto resp = transport_->roundTrip(req);
    if (!resp.ok()) return resp;
    auto location = resp->headers.get("Location");
    if (!isRedirect(resp->statusCode) || !location || location->empty()) return resp;
    auto next = resolveReference(req.url, *location);
    if (!next.ok()) return resp;  // an unusable location: the redirect is the answer
    if (n >= settings_.maxRequestsPerChain) {
      resp->close();
      return Error(ErrorKind::Http, requestPrefix(req.method, *next) + "stopped after " +
                                        std::to_string(settings_.maxRequestsPerChain) +
                                        " redirects");
    }
    int code = resp->statusCode;
    resp->close();
    // 301/302 turn a POST into a GET, 303 anything but HEAD; 307/308 repeat
    // the request as it was, body included.
    bool toGet = ((code == 301 || code == 302) && req.method == "POST") ||
                 (code == 303 && req.method != "HEAD" && req.method != "GET");
    if (toGet) {
      req.method = "GET";
      req.body.reset();
      req.headers.del("Content-Type");
      req.headers.del("Content-Length");
    }
    auto fromUrl = parseUrl(req.url);
    auto nextUrl = parseUrl(*next);
    if (!fromUrl.ok() || !nextUrl.ok() || !keepsCredentials(*fromUrl, *nextUrl)) {
      // Credentials stay with the server they were meant for: another host
      // or port is another server, and a move to plain http would expose
      // them. Once dropped they stay dropped for the rest of the chain.
      for (const char* h :
           {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Api-Token"}) {
        req.headers.del(h);
      }
    }
    req.url = std::move(*next);
  }
}

std::shared_ptr<HttpClient> newOperationClient() {
  return newOperationClient(operationTransportSettings(),
                            ClientSettings{.timeout = std::chrono::seconds(1200)});
}

std::shared_ptr<HttpClient> newOperationClient(const TransportSettings& transport,
                                               ClientSettings client) {
  return std::make_shared<HttpClient>(newProxyFallbackTransport(transport), client);
}

// One for the process (requests outside any operation share its pooled
// connections), built on first use.
std::shared_ptr<HttpClient> defaultClient() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(
      newCurlTransport(defaultTransportSettings(), ProxyRule::Environment), ClientSettings{});
  return client;
}

}  // namespace orvod::net
