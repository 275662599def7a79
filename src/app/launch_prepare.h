// Turning an installed build into a launch record: the engine program, the
// client's arguments and environment, native libraries and the .NET host.
#pragma once

#include <cstdint>

#include "app/launch.h"
#include "core/error.h"
#include "launch/launch_config.h"

namespace orvod {
class Service;
struct ServerInfoResult;
}  // namespace orvod

namespace orvod::launch {

// Fills the record for content version `versionId` of `build` (after the
// engine override). Fails when the engine has no client program or the
// native libraries cannot be provided; a missing .NET host is only logged.
Result<LaunchConfig> prepareLaunchConfig(Service& svc, const LaunchRequest& req,
                                         const ServerInfoResult& server, const BuildInfo& build,
                                         std::int64_t versionId);

}  // namespace orvod::launch
