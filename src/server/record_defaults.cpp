/*
 * Fills gaps in a server's record from the URL it came from, and turns an HTTP response into an
 * error carrying a short excerpt of its body. No state is kept between calls; statusError takes
 * its excerpt through readPrefix, which uses up that part of the body.
 */
#include "server/record_defaults.h"

#include <fmt/core.h>

#include "core/strings.h"
#include "net/http_types.h"
#include "net/url.h"

namespace orvod {

BuildInfo effectiveBuild(BuildInfo build, std::string_view baseUrl) {
  const std::string base(baseUrl);
  if (build.download_url.empty()) build.download_url = base + "/client.zip";
  if (build.acz) {
    if (build.manifest_url.empty()) build.manifest_url = base + "/manifest.txt";
    if (build.manifest_download_url.empty()) build.manifest_download_url = base + "/download";
  }
  return build;
}

std::string connectAddressFromUrl(std::string_view url) {
  auto parsed = net::parseUrl(url);
  if (!parsed.ok() || parsed->host.empty()) return {};
  std::string_view port = parsed->port.empty() ? kDefaultGamePort : parsed->port;
  // An IPv6 literal keeps its brackets, or its colons would run into the port.
  if (parsed->host.find(':') != std::string::npos) {
    return fmt::format("udp://[{}]:{}", parsed->host, port);
  }
  return fmt::format("udp://{}:{}", parsed->host, port);
}

std::string readPrefix(net::Response& resp, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    // One read may bring fewer bytes than asked for, so 512 can arrive as 300 and then 212.
    auto n = resp.read(out.data() + got, limit - got);
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

Error statusError(std::string_view what, net::Response& resp) {
  std::string body = readPrefix(resp, 512);
  return Error(ErrorKind::Http,
               fmt::format("{} HTTP {}: {}", what, resp.statusCode, trimSpace(body)));
}

}  // namespace orvod
