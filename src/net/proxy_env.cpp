/*
 * Decides from environment variables whether a request goes through a proxy. The URL's scheme
 * picks the variable, then loopback hosts and the NO_PROXY list can rule the proxy out, and only
 * then is the proxy address itself parsed and checked. The rule reads its variables through the
 * EnvLookup argument, so it can run on values other than the process environment. Addresses are
 * compared in one 16-byte form, names as text.
 */
#include "net/proxy_env.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/strings.h"

namespace orvod::net {
namespace {

// An empty value counts as unset, so an empty upper-case variable lets the lower-case one apply.
std::optional<std::string> firstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// An address in 16 bytes (IPv4 as IPv4-mapped IPv6) for comparisons.
std::optional<std::array<unsigned char, 16>> parseIp(const std::string& s, bool* v4 = nullptr) {
  std::array<unsigned char, 16> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    if (v4) *v4 = true;
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    if (v4) *v4 = false;
    return out;
  }
  return std::nullopt;
}

bool inCidr(const std::array<unsigned char, 16>& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  bool v4 = false;
  auto base = parseIp(cidr.substr(0, slash), &v4);
  if (!base) return false;
  char* end = nullptr;
  long bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);
  if (*end != '\0' || bits < 0 || bits > (v4 ? 32 : 128)) return false;
  if (v4) bits += 96;
  for (long i = 0; i < bits; ++i) {
    int byte = static_cast<int>(i / 8), bit = 7 - static_cast<int>(i % 8);
    if (((ip[byte] >> bit) & 1) != ((base->at(byte) >> bit) & 1)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port"; a bare host (or IPv6 address) has no port.
void splitHostPort(const std::string& entry, std::string& host, std::string& port) {
  host = entry;
  port.clear();
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  // Just one colon separates a port. Two or more, as in ::1, mean an IPv6 address, which is kept
  // whole.
  auto colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// True when NO_PROXY excludes host:port.
bool excluded(const std::string& noProxy, const std::string& host, const std::string& port) {
  // Empty when host is a name; address and CIDR entries then cannot match.
  auto ip = parseIp(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    // Only the entry is lowered here, so host must come in lower case to match a name.
    std::string entry = toLowerAscii(trimSpace(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && inCidr(*ip, entry)) return true;
      continue;
    }
    std::string phost, pport;
    splitHostPort(entry, phost, pport);
    if (phost.empty()) continue;
    bool portOk = pport.empty() || pport == port;
    if (auto pip = parseIp(phost)) {
      if (ip && *ip == *pip && portOk) return true;
      continue;
    }
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    // A leading dot limits the entry to subdomains. Without one, example.com becomes .example.com,
    // which matches api.example.com as a suffix but not badexample.com; example.com itself is
    // matched by the separate comparison below.
    bool matchHost = phost.front() != '.';
    if (matchHost) phost = "." + phost;
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) && portOk) return true;
  }
  return false;
}

Result<Proxy> parseProxy(const std::string& value, const char* var) {
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  auto parsed = parseUrl(text);
  if (!parsed.ok()) {
    // The message names the variable but not its value, which may hold credentials.
    return Error(ErrorKind::Proxy, std::string("invalid proxy address in ") + var +
                                       ": not a valid URL");
  }
  static constexpr const char* kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5",
                                             "socks5h"};
  bool known = false;
  for (const char* s : kSchemes) known = known || parsed->scheme == s;
  if (!known) {
    return Error(ErrorKind::Proxy, std::string("invalid proxy address in ") + var +
                                       ": unsupported proxy scheme \"" + parsed->scheme + "\"");
  }
  return Proxy{text, std::move(*parsed)};
}

}  // namespace

EnvLookup processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<std::optional<Proxy>> proxyForUrl(const Url& url, const EnvLookup& env) {
  const char* var = nullptr;
  std::optional<std::string> value;
  if (url.scheme == "https") {
    value = firstSet(env, "HTTPS_PROXY", "https_proxy");
    var = "HTTPS_PROXY";
  } else if (url.scheme == "http") {
    value = firstSet(env, "HTTP_PROXY", "http_proxy");
    var = "HTTP_PROXY";
  }
  if (!value) return std::optional<Proxy>();
  if (url.host.empty() || isLoopbackHost(url.host)) return std::optional<Proxy>();
  if (auto noProxy = firstSet(env, "NO_PROXY", "no_proxy")) {
    if (excluded(*noProxy, url.host, url.effectivePort())) return std::optional<Proxy>();
  }
  // Parsed last, so a malformed proxy address causes no error for a host that needs no proxy.
  auto proxy = parseProxy(*value, var);
  if (!proxy.ok()) return proxy.error();
  return std::optional<Proxy>(std::move(*proxy));
}

Result<std::optional<Proxy>> combinedProxy(const Request& req) {
  auto url = parseUrl(req.url);
  if (!url.ok()) return url.error();
  return proxyForUrl(*url, processEnv());
}

// An error and the lack of a proxy look the same here; call combinedProxy to tell them apart.
bool hasConfiguredProxy(const Request& req) {
  auto p = combinedProxy(req);
  return p.ok() && p->has_value();
}

}  // namespace orvod::net
