// Where the container registry that serves native-library bottles lives, and
// which URLs may carry its bearer token. The one home of that setting: the
// downloads and the native-library provisioning both read it from here.
#pragma once

#include <string>
#include <string_view>

namespace orvod {

// Environment variable that overrides the registry's base URL.
inline constexpr std::string_view kRegistryBaseEnv = "ORVO_REGISTRY_BASE";
inline constexpr std::string_view kDefaultRegistryBase = "https://ghcr.io";

// The trimmed value of ORVO_REGISTRY_BASE, or the default when it is unset or
// blank; trailing slashes removed. Read on every call.
std::string registryBaseUrl();

// True when `url` is on the registry's "/v2/" API: same scheme, host and
// port as the registry base, path starting with "/v2/". Only such URLs get
// the registry token. An unparsable URL or base never matches.
bool isRegistryApiUrl(std::string_view url);

}  // namespace orvod
