// Which macOS generation we run on, and the bottle platform keys that follow
// from it.
#pragma once

#include <array>
#include <string_view>

namespace orvod::platform {

inline constexpr std::string_view kSonomaKey = "arm64_sonoma";
inline constexpr std::string_view kVenturaKey = "arm64_ventura";

// Runs "sw_vers -productVersion" (found on PATH) and answers whether the major
// version is 14 or more. False when the command cannot run or fails.
bool isSonomaOrNewer();

// Whether a product version text ("14.2.1\n") has a major part above 13; an
// unreadable major part counts as 0.
bool productVersionIsSonomaOrNewer(std::string_view version);

// "arm64_sonoma" on macOS 14 or newer, else "arm64_ventura".
std::string_view platformKey(bool sonomaOrNewer);
// The bottle keys in order of preference: the running system's key first.
std::array<std::string_view, 2> bottleCandidates(bool sonomaOrNewer);

}  // namespace orvod::platform
