/*
 * Parses, resolves and prints URLs on top of libcurl's URL API, and recognizes loopback hosts.
 * parseUrl turns text into a Url with a normalized host and scheme, whose methods then rebuild the
 * host and port; resolveReference applies a redirect location to the URL it came from. Both pass a
 * URL through urlForMessage before it enters an error, so that a password is masked.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/strings.h"
#include "net/url.h"

namespace orvod::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the value, so it is copied and released with curl_free. An absent part and a
// failed read both come back as an empty string.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

// The host is stored without brackets, so a colon in it marks an IPv6 literal: host "::1" with
// port "8080" gives "[::1]:8080".
std::string Url::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  return port.empty() ? h : fmt::format("{}:{}", h, port);
}

std::string Url::effectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks4" || scheme == "socks4a") {
    return "1080";
  }
  return "80";
}

std::string urlForMessage(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t from = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
    const std::string_view authority = url.substr(from, end - from);
    const auto at = authority.rfind('@');
    const auto colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      std::string masked(url.substr(0, from + colon + 1));
      masked += "***";
      masked += url.substr(from + at);
      return clipText(masked);
    }
  }
  return clipText(url);
}

Result<Url> parseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error(ErrorKind::Other, "out of memory");
  std::string s(text);
  // Checked on the full view before c_str() is used, since a NUL inside the text would cut the C
  // string short.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error(
          ErrorKind::Parse,
          fmt::format("parse {:?}: net/url: invalid control character in URL", urlForMessage(s)));
    }
  }
  // The flag admits schemes that this libcurl cannot transfer itself; without it they would fail
  // to parse.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Error(ErrorKind::Parse,
                 fmt::format("parse \"{}\": {}", urlForMessage(s), curl_url_strerror(rc)));
  }
  Url url;
  url.scheme = toLowerAscii(part(u.get(), CURLUPART_SCHEME));
  url.user = part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  url.password = part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  url.host = toLowerAscii(part(u.get(), CURLUPART_HOST));
  // libcurl returns an IPv6 host in brackets; "[::1]" is stored as "::1", the form hostPort
  // expects.
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  url.port = part(u.get(), CURLUPART_PORT);
  url.path = part(u.get(), CURLUPART_PATH);
  std::string query = part(u.get(), CURLUPART_QUERY);
  if (url.path.empty()) url.path.push_back('/');
  // The path field carries the query too: "/a" and "x=1" become "/a?x=1". The fragment is not
  // kept.
  if (!query.empty()) url.path.append("?").append(query);
  if (url.host.empty()) {
    return Error(ErrorKind::Parse, fmt::format("parse \"{}\": missing host", urlForMessage(s)));
  }
  return url;
}

// Looks only at the text and never resolves a name. The name must be exactly "localhost" in lower
// case, as parseUrl leaves it.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace orvod::net

namespace orvod::net {

Result<std::string> resolveReference(std::string_view base, std::string_view ref) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error(ErrorKind::Other, "out of memory");
  std::string b(base), r(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Error(ErrorKind::Parse,
                 fmt::format("parse \"{}\": invalid redirect location", urlForMessage(r)));
  }
  std::string out = part(u.get(), CURLUPART_URL);
  if (out.empty()) {
    return Error(ErrorKind::Parse,
                 fmt::format("parse \"{}\": invalid redirect location", urlForMessage(r)));
  }
  return out;
}

}  // namespace orvod::net
