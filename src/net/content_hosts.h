// The hosts that serve game content. One home for these settings: the proxy
// fallback sends requests for them directly, and server discovery names the
// domain in its hint about traffic-manipulating tools.
#pragma once

#include <string>
#include <vector>

namespace orvod::net {

struct ContentHostSettings {
  std::vector<std::string> hosts;  // lower case
  std::string domain;              // every host ending in "." + domain counts too
};

const ContentHostSettings& contentHostSettings();

}  // namespace orvod::net
