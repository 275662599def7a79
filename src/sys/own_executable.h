// The absolute path of the daemon's own executable.
#pragma once

#include <optional>
#include <string>

namespace orvod {

// Nothing when the system cannot tell.
std::optional<std::string> ownExecutablePath();

}  // namespace orvod
