// Finding a program on the executable search path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvod {

// The first "<dir>/<name>" that is a regular file (links followed) with an
// execute bit, for the directories of PATH in order. Empty and relative
// entries are passed over, so the working directory never supplies a program.
std::optional<std::filesystem::path> lookPath(std::string_view name);

}  // namespace orvod
