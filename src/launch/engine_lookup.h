// Finding the engine's client program in an engine directory and making it
// runnable.
#pragma once

#include <string>

#include "core/error.h"

namespace orvod::launch {

// Runs "xattr -dr com.apple.quarantine <path>" and waits for it; its output
// is discarded and its outcome (a system without the command included) is
// ignored.
void clearQuarantine(const std::string& path);

// The program to start for the engine in `engineDir`: `executable` (as the
// engine installer names it) when it exists, after clearing the directory's
// quarantine and giving it mode 0755 when it has no execute bit at all;
// else "Zendro.Client.dll" directly in `engineDir`, untouched; else
// "Engine executable not found: <executable>".
Result<std::string> prepareEngineExecutable(const std::string& engineDir,
                                            const std::string& executable);

}  // namespace orvod::launch
