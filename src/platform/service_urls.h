// Base URLs of the outside services that runtime provisioning talks to. Each
// has a built-in HTTPS default and one environment variable that overrides
// it (for mirrors and tests). The container registry's setting lives with the
// downloads (download/registry_settings.h) and is shared, not repeated here.
#pragma once

#include <string>
#include <string_view>

namespace orvod::platform {

inline constexpr std::string_view kDotnetBaseEnv = "ORVO_DOTNET_BASE";
inline constexpr std::string_view kDefaultDotnetBase = "https://builds.dotnet.microsoft.com";

inline constexpr std::string_view kBrewApiBaseEnv = "ORVO_BREW_API_BASE";
inline constexpr std::string_view kDefaultBrewApiBase = "https://formulae.brew.sh";

// The trimmed value of the variable, or the default when it is unset or
// blank; trailing slashes removed. Read on every call.
std::string dotnetBaseUrl();
std::string brewApiBaseUrl();

}  // namespace orvod::platform
