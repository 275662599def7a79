// Turning an installed build into a launch record: the engine program, the
// client's arguments and environment, native libraries and the .NET host.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "launch/launch_config.h"
#include "launch/launch.h"

namespace orvod {
class Service;
struct ServerInfoResult;
}  // namespace orvod

namespace orvod::launch {

// Fills the record for content version `versionID` of `build` (after the
// engine override). Fails when the engine has no client program or the
// native libraries cannot be provided; a missing .NET host is only logged.
Result<launchConfig> prepareLaunchConfig(Service& svc, const LaunchRequest& req,
                                         const ServerInfoResult& server, const BuildInfo& build,
                                         std::int64_t versionID);

}  // namespace orvod::launch
