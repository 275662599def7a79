/*
 * Asks the proxy for a server's record and fills the gaps in its answer from the address. The
 * public function reads the token, lets fetch() do the work and passes a failure through
 * redacted() before handing it on. fetch() checks the endpoint, builds the request, decodes the
 * JSON and then settles build, connect address and canonical address, preferring what the proxy
 * sent. The proxy's own query parameters survive, as the endpoint's query is parsed and encoded
 * again with the address added.
 */
#include "server/info_proxy.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json_read.h"
#include "core/strings.h"
#include "net/request_route.h"
#include "net/url.h"
#include "server/query.h"
#include "server/record_defaults.h"

namespace orvod {
namespace {

// Unset and blank both come back empty, so callers need a single test.
std::string envTrimmed(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(trimSpace(value)) : std::string();
}

// `endpoint` with its query replaced by the parsed one plus "address", all
// encoded anew in key order. A fragment is dropped: it is never sent.
std::string proxyUrl(std::string_view endpoint, std::string_view address) {
  endpoint = endpoint.substr(0, endpoint.find('#'));
  auto question = endpoint.find('?');
  QueryValues query = parseQuery(
      question == std::string_view::npos ? std::string_view() : endpoint.substr(question + 1));
  // Assigning, not appending, replaces an "address" the endpoint already carried.
  query["address"] = {std::string(address)};
  return std::string(endpoint.substr(0, question)) + "?" + encodeQuery(query);
}

bool validHeaderValue(std::string_view value) {
  for (char ch : value) {
    // Bytes from 0x80 up are accepted; where char is signed they would be negative without the
    // cast and fail the control-character test.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view withoutSchemePrefix(std::string_view address) {
  for (std::string_view prefix : {"orvos://", "orvo://"}) {
    if (address.starts_with(prefix)) return address.substr(prefix.size());
  }
  return address;
}

// `err` with every occurrence of `secret` masked, so that a proxy echoing
// the token back in an error page cannot carry it into our log.
Error redacted(const Error& err, std::string_view secret) {
  // An empty secret must leave here: find would match it at position 0 again and again without
  // moving on.
  if (err.ok() || secret.empty()) return err;
  constexpr std::string_view kMask = "[redacted]";
  const std::string& text = err.message();
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from).append(kMask);
    from = at + secret.size();
  }
  // A match moves `from` past zero, so zero means nothing was masked and the error can go back
  // unchanged.
  if (from == 0) return err;
  out.append(text, from);
  return Error(err.kind(), std::move(out));
}

// Errors from here may still quote the token, so call this through fetchServerInfoViaAPIProxy,
// which masks them.
Result<ServerInfoResult> fetch(OperationControl& ops, std::string_view address,
                               const std::string& token) {
  std::string endpoint = envTrimmed("ORVO_INFO_PROXY_BASE");
  if (endpoint.empty()) endpoint = std::string(kDefaultInfoProxyBase);
  if (auto parsed = net::parseUrl(endpoint); !parsed.ok()) return parsed.error();

  auto req = net::newRequest("GET", proxyUrl(endpoint, address));
  if (!req.ok()) return req.error();
  if (!token.empty()) {
    // A line break in the value would smuggle extra header lines; the text
    // names the header only, never its value.
    if (!validHeaderValue(token)) {
      return Error(ErrorKind::Other, "invalid value for header \"Api-Token\"");
    }
    req->headers.set("Api-Token", token);
  }

  auto resp = net::doHTTP(ops, std::move(*req));
  if (!resp.ok()) return resp.error();
  if (resp->statusCode < 200 || resp->statusCode > 299) {
    return statusError("info proxy", *resp);
  }
  auto body = net::readAll(*resp, kInfoRecordLimits.maxBytes);
  if (!body.ok()) return body.error();
  auto decoded = decodeFirstJsonValue(*body);
  if (!decoded.ok()) return decoded.error();
  const nlohmann::json& value = *decoded;
  if (!value.is_object() && !value.is_null()) {
    return Error(ErrorKind::Parse,
                 std::string("cannot decode info proxy response from a JSON ") + value.type_name());
  }

  ServerInfoResult out;
  // A missing or null "info" is no error: the record keeps its defaults, and the build is worked
  // out from those and the base URL.
  if (const nlohmann::json* info = findMemberCI(value, "info"); info && !info->is_null()) {
    if (!info->is_object()) {
      return Error(ErrorKind::Parse, std::string("cannot decode \"info\" from a JSON ") +
                                         info->type_name() + " (want an object)");
    }
    auto decoded = serverInfoFromJson(*info);
    if (!decoded.ok()) return decoded.error().wrap("info: ");
    out.info = std::move(*decoded);
  }
  auto baseUrlMember = typedStringMemberCI(value, "base_url");
  if (!baseUrlMember.ok()) return baseUrlMember.error();
  auto connectMember = typedStringMemberCI(value, "connect_address");
  if (!connectMember.ok()) return connectMember.error();
  auto parsedMember = typedStringMemberCI(value, "parsed_address");
  if (!parsedMember.ok()) return parsedMember.error();

  const std::string stripped(trimTrailingSlashes(withoutSchemePrefix(address)));
  std::string baseUrl(trimTrailingSlashes(*baseUrlMember));
  if (baseUrl.empty()) baseUrl = "https://" + stripped;
  out.build = effectiveBuild(out.info.build, baseUrl);

  out.connectAddress = std::move(*connectMember);
  // The proxy's own value wins, then the record's, then one derived from the address. The record's
  // field is copied, not moved, so `out.info` keeps it.
  if (out.connectAddress.empty()) out.connectAddress = out.info.connect_address;
  if (out.connectAddress.empty()) out.connectAddress = connectAddressFromUrl("https://" + stripped);

  out.parsedAddress = std::move(*parsedMember);
  if (out.parsedAddress.empty()) out.parsedAddress = "orvos://" + stripped;
  return out;
}

}  // namespace

Result<ServerInfoResult> fetchServerInfoViaAPIProxy(OperationControl& ops,
                                                    std::string_view address) {
  // Read once, so that the value sent and the value masked are the same.
  const std::string token = envTrimmed("ORVO_API_TOKEN");
  auto result = fetch(ops, address, token);
  if (!result.ok()) return redacted(result.error(), token);
  return result;
}

}  // namespace orvod
