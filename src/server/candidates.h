// From the address a user types to the info URLs to try, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvod {

struct ServerCandidate {
  std::string infoUrl;        // baseUrl + "/info"
  std::string baseUrl;        // scheme, host, optional port and path; no trailing "/"
  std::string parsedAddress;  // the address in canonical form, for the game client

  friend bool operator==(const ServerCandidate&, const ServerCandidate&) = default;
};

// One or two candidates, never none. The address is taken exactly as given:
// nothing is trimmed, scheme prefixes ("orvo://", "orvos://", "http://",
// "https://") match case-sensitively, a path stays part of the base URL and
// no port is added. Anything without one of those prefixes is tried over
// https first, then over http.
std::vector<ServerCandidate> buildServerCandidates(std::string_view address);

// `s` without its trailing "/" characters.
std::string_view trimTrailingSlashes(std::string_view s);

}  // namespace orvod
