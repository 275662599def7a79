/*
 * Builds the content host settings on first use and hands out that one constant object afterwards.
 */
#include "net/content_hosts.h"

namespace orvod::net {

const ContentHostSettings& contentHostSettings() {
  static const ContentHostSettings kSettings{
      .hosts = {"cdn.orvo-content.net", "dl.orvo-content.net", "mirror.orvo-content.net"},
      .domain = "orvo-content.net",
  };
  return kSettings;
}

}  // namespace orvod::net
