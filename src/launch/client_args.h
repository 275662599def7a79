// The game client's command-line arguments, common to every launch mode.
#pragma once

#include <string>
#include <vector>

#include "server/server_info.h"

namespace orvod::launch {

// Who plays and where: the parts of a launch request and of the server's
// answer the arguments are made from.
struct ClientIdentity {
  std::string username;        // "" plays as "LauncherUser"
  std::string connectAddress;  // passed even when empty
  std::string parsedAddress;   // "" leaves out "--orvo-address"
};

// Appends "--cvar" and "build.<name>=<value>" when `value` is not empty.
void pushBuildCVar(std::vector<std::string>& args, const std::string& name,
                   const std::string& value);

// The argument list: identity and launcher flags, then one "build.*" cvar per
// non-empty build field (the engine version last). The build's "acz" flag is
// never passed.
std::vector<std::string> buildClientArgs(const ClientIdentity& who, const BuildInfo& build);

}  // namespace orvod::launch
