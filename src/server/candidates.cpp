/*
 * Expands a typed address into the URLs to try, each paired with the canonical address that
 * belongs to it. The first matching scheme prefix selects the branch; what remains after the
 * prefix and trailing slashes are gone goes to candidate(), which builds the base and info URLs.
 * Plain-http schemes give a single http candidate, the other forms https and then http.
 */
#include "server/candidates.h"

namespace orvod {
namespace {

// `x` must come without a trailing slash, or the info URL would hold "//info".
ServerCandidate candidate(std::string_view scheme, std::string_view x, std::string parsed) {
  std::string base = std::string(scheme) + std::string(x);
  return ServerCandidate{
      .infoUrl = base + "/info", .baseUrl = base, .parsedAddress = std::move(parsed)};
}

std::string_view withoutPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<ServerCandidate> buildServerCandidates(std::string_view address) {
  const std::string addr(address);
  if (address.starts_with("orvo://")) {
    auto x = trimTrailingSlashes(withoutPrefix(address, "orvo://"));
    return {candidate("http://", x, addr)};
  }
  if (address.starts_with("orvos://")) {
    auto x = trimTrailingSlashes(withoutPrefix(address, "orvos://"));
    return {candidate("https://", x, addr),
            candidate("http://", x, "orvo://" + std::string(x))};
  }
  // For the web schemes the trailing slashes go before the scheme does; the
  // order only matters for a bare "http://" or "https://".
  if (address.starts_with("http://")) {
    auto x = withoutPrefix(trimTrailingSlashes(address), "http://");
    return {candidate("http://", x, "orvo://" + std::string(x))};
  }
  if (address.starts_with("https://")) {
    auto x = withoutPrefix(trimTrailingSlashes(address), "https://");
    return {candidate("https://", x, "orvos://" + std::string(x)),
            candidate("http://", x, "orvo://" + std::string(x))};
  }
  auto x = trimTrailingSlashes(address);
  return {candidate("https://", x, "orvos://" + std::string(x)),
          candidate("http://", x, "orvo://" + std::string(x))};
}

}  // namespace orvod
