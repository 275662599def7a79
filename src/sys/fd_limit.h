// The process's limit on open descriptors.
#pragma once

#include "core/error.h"

namespace orvod {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit, so that many connections at once meet the system's real bound and
// not the shell's default of a few hundred. On macOS the soft limit is capped
// at OPEN_MAX, above which setrlimit refuses it. Returns the soft limit now
// in force, or the error of getrlimit/setrlimit.
Result<long long> raiseOpenFileLimit();

}  // namespace orvod
