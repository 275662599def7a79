/*
 * Resolves each service's base URL through one helper, so that overrides and defaults get the same
 * trimming.
 */
#include "platform/service_urls.h"

#include <cstdlib>

#include "core/strings.h"

namespace orvod::platform {
namespace {

std::string baseFromEnv(std::string_view name, std::string_view fallback) {
  const char* raw = std::getenv(std::string(name).c_str());
  std::string_view value = raw ? trimSpace(raw) : std::string_view();
  if (value.empty()) value = fallback;
  while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

std::string dotnetBaseUrl() { return baseFromEnv(kDotnetBaseEnv, kDefaultDotnetBase); }
std::string brewApiBaseUrl() { return baseFromEnv(kBrewApiBaseEnv, kDefaultBrewApiBase); }

}  // namespace orvod::platform
