#include "download/registry_settings.h"

#include <cstdlib>

#include "core/strings.h"
#include "net/url.h"

namespace orvod {

std::string registryBaseUrl() {
  const char* raw = std::getenv(std::string(kRegistryBaseEnv).c_str());
  std::string_view value = raw ? trimSpace(raw) : std::string_view();
  if (value.empty()) value = kDefaultRegistryBase;
  while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

bool isRegistryApiUrl(std::string_view url) {
  // Compared as parsed parts rather than as text, so that neither a look-alike
  // host ("ghcr.io.example") nor the registry's name inside another host's
  // path ever receives the token.
  auto base = net::parseUrl(registryBaseUrl());
  auto target = net::parseUrl(url);
  if (!base.ok() || !target.ok()) return false;
  if (!target->user.empty() || !target->password.empty()) return false;
  return target->scheme == base->scheme && target->host == base->host &&
         target->effectivePort() == base->effectivePort() && target->path.starts_with("/v2/");
}

}  // namespace orvod
