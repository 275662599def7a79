/*
 * Finds a server's status record by asking the server itself first and the API proxy last.
 * getServerInfo walks the candidates in order and stops at the first success; fetchServerInfoURL
 * makes one request and turns the reply into a result with its build and connect address filled
 * in. The last direct error is held across the proxy attempt, because the caller gets that one,
 * not the proxy's, when everything fails.
 */
#include "server/info_fetch.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "net/content_hosts.h"
#include "net/proxy_fallback.h"
#include "net/request_route.h"
#include "net/url.h"
#include "server/info_proxy.h"
#include "server/record_defaults.h"

namespace orvod {

Result<ServerInfoResult> fetchServerInfoURL(OperationControl& ops,
                                            const ServerCandidate& candidate) {
  auto resp = net::httpGet(ops, candidate.infoUrl);
  if (!resp.ok()) return resp.error();
  // The response closes its body when it goes out of scope, on every path.
  if (resp->statusCode < 200 || resp->statusCode > 299) {
    return statusError("server info", *resp);
  }
  auto body = net::readAll(*resp, kInfoRecordLimits.maxBytes);
  if (!body.ok()) return body.error();
  auto info = decodeServerInfo(*body);
  if (!info.ok()) return info.error();

  ServerInfoResult out;
  // The build and connect address are read from `info` before the move below empties it. Both go
  // into `out` beside the record, so `out.info` stays as it was sent.
  out.build = effectiveBuild(info->build, candidate.baseUrl);
  out.connectAddress = info->connect_address;
  if (out.connectAddress.empty()) out.connectAddress = connectAddressFromUrl(candidate.infoUrl);
  out.parsedAddress = candidate.parsedAddress;
  out.info = std::move(*info);
  return out;
}

std::string dpiHint() {
  return "Похоже, обход DPI (Zapret/VPN) ломает HTTPS к игровому серверу. Добавьте *." +
         net::contentHostSettings().domain +
         " в исключения Zapret или смените пресет (не hostfakesplit на весь TCP)";
}

Result<ServerInfoResult> getServerInfo(OperationControl& ops, std::string_view address) {
  // C strings below (the URL parser among them) would end the address at the
  // NUL and ask another server or path than the one named.
  if (address.find('\0') != std::string_view::npos) {
    return Error(ErrorKind::Parse, fmt::format("invalid server address {:?}: it holds a NUL byte",
                                               clipText(address)));
  }
  // This starts without an error, yet is set by the time it is returned: there is at least one
  // candidate, and each failure overwrites it.
  Error last;
  for (const ServerCandidate& candidate : buildServerCandidates(address)) {
    auto result = fetchServerInfoURL(ops, candidate);
    if (result.ok()) return result;
    last = result.error();
    logf("server info failed for {}: {}", net::urlForMessage(candidate.infoUrl), last.message());
  }

  // The proxy gets the address as typed, not a candidate's URL.
  auto viaProxy = fetchServerInfoViaAPIProxy(ops, address);
  if (viaProxy.ok()) {
    logf("server info via API proxy ok for {}", net::urlForMessage(address));
    return viaProxy;
  }
  logf("server info API proxy failed: {}", viaProxy.error().message());

  if (net::isTLSCorruption(last)) return last.wrap("", "\n\n" + dpiHint());
  return last;
}

}  // namespace orvod
