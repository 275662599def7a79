// Runs a command to its end and collects what it wrote to standard output and
// standard error, both into one text.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace orvod::launch {

struct CommandOutput {
  Error error;  // a start failure, or the end error ("exit status N", ...)
  std::string output;
};

// `program` without "/" is looked up on our PATH; `env` is the complete
// environment of the command.
CommandOutput runCombinedOutput(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env);

}  // namespace orvod::launch
