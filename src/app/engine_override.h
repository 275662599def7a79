// The engine version a server's build runs on, as the user may override it:
//   ORVO_ENGINE_VERSION_OVERRIDE  trimmed; when not blank, the version to use
//   ORVO_ENGINE_VERSION_LATEST    exactly "1" (and no override): the highest
//                                 version of the engine manifest
// Both are read at every call.
#pragma once

#include <string>

#include "engine/manifests.h"
#include "server/server_info.h"

namespace orvod {

class OperationControl;

// `build` with its engine version replaced as the settings say; every other
// field unchanged. A manifest that cannot be fetched keeps the server's
// version without a word.
BuildInfo applyEngineOverride(OperationControl& ops, BuildInfo build);

// Whether either setting is on; never consults the manifest.
bool engineOverrideActive();

// The highest version key of the manifest in engine version order; "" for
// an empty manifest.
std::string latestEngineVersion(const EngineManifest& manifest);

}  // namespace orvod
