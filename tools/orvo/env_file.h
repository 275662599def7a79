// Environment files for the daemon: one "NAME=value" a line, blank lines and
// "#" comments skipped, an optional leading "export ", and a value in single
// or double quotes taken without them. The demo server writes one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvo::cli {

// The entries of the file at `path` as "NAME=value"; nothing, with `error`
// set, when it cannot be read or a line is not an assignment.
std::optional<std::vector<std::string>> readEnvFile(const std::string& path, std::string& error);

// True when `entry` has the form NAME=value with a non-empty name.
bool isEnvAssignment(const std::string& entry);

}  // namespace orvo::cli
