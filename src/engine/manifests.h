// The engine and module manifests: what engine builds and module versions
// exist and where their archives are. Fetched afresh on every call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvod {

class OperationControl;

// One platform's build of an engine version or a module version.
struct PlatformBuild {
  std::string url;
  std::string sha256;  // hex, any case; empty: not checked
  std::string sig;     // engine signature (unused for modules)
};

struct EngineVersionInfo {
  bool insecure = false;
  std::string date;
  std::map<std::string, PlatformBuild> platforms;
  std::string redirect;
};

struct ModuleVersionInfo {
  bool insecure = false;
  std::map<std::string, PlatformBuild> platforms;
};

struct ModuleInfo {
  std::map<std::string, ModuleVersionInfo> versions;
};

// Engine version -> record; module name -> record.
using EngineManifest = std::map<std::string, EngineVersionInfo>;
using ModuleManifest = std::map<std::string, ModuleInfo>;

// The only platform this launcher looks up.
inline constexpr std::string_view kPlatformKey = "osx-arm64";

// Manifest locations: ORVO_ENGINE_MANIFEST_URL / ORVO_MODULES_MANIFEST_URL
// when non-empty, else the default endpoints. Read on every fetch.
std::string engineManifestUrl();
std::string modulesManifestUrl();

// Decodes the first JSON value of `body` (anything after it is ignored).
// Empty input is an end-of-stream error, a cut-off value an unexpected one;
// a body beyond kManifestJsonLimits is refused unparsed (kind Limit).
Result<EngineManifest> decodeEngineManifest(std::string_view body);
Result<ModuleManifest> decodeModuleManifest(std::string_view body);

// Fetch with up to five attempts; transient failures are retried after
// attempt x 500 ms on the operation's clock (a cancel ends a pause at once).
// The HTTP status is not examined.
Result<EngineManifest> getEngineManifest(OperationControl& ops);
Result<ModuleManifest> getModulesManifest(OperationControl& ops);

// The newest version of `moduleName` not newer than `engineVersion`, or "".
std::string resolveModuleVersion(std::string_view moduleName, std::string_view engineVersion,
                                 const ModuleManifest& manifest);

}  // namespace orvod
