// The engine and module manifests: their records, and fetching them with
// retry from their endpoints (ORVO_ENGINE_MANIFEST_URL and
// ORVO_MODULES_MANIFEST_URL, read on every fetch, with defaults).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvod {

class OperationControl;

inline constexpr std::string_view kDefaultEngineManifestUrl = "https://cdn.orvo.app/manifest.json";
inline constexpr std::string_view kDefaultModulesManifestUrl = "https://cdn.orvo.app/modules.json";
// The one platform the launcher runs on.
inline constexpr std::string_view kPlatformKey = "osx-arm64";

struct PlatformBuild {
  std::string url;
  std::string sha256;  // hex of either case; empty: not checked
  std::string sig;
};

struct EngineVersionRecord {
  bool insecure = false;
  std::string date;
  std::map<std::string, PlatformBuild> platforms;
  std::string redirect;
};

struct ModuleVersionRecord {
  bool insecure = false;
  std::map<std::string, PlatformBuild> platforms;
};

struct ModuleRecord {
  std::map<std::string, ModuleVersionRecord> versions;
};

struct EngineManifest {
  std::map<std::string, EngineVersionRecord> versions;
};

struct ModuleManifest {
  std::map<std::string, ModuleRecord> modules;
};

struct ManifestFetchOptions {
  // Whether a failed attempt is worth another; by default end-of-stream,
  // time-outs and network failures are.
  std::function<bool(const Error&)> isRetryable;
  // The pause between attempts; by default a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Decoding of one JSON value at the start of `body` (anything after it is
// ignored). An empty body fails with "EOF", a cut-off one with
// "unexpected EOF", other malformed JSON with a Parse error; null is empty.
Result<EngineManifest> decodeEngineManifest(std::string_view body);
Result<ModuleManifest> decodeModuleManifest(std::string_view body);

// Up to 5 attempts with pauses of 0.5, 1, 1.5 and 2 s, logging each failure;
// the status is not examined. Cancellation gives errAborted.
Result<EngineManifest> getEngineManifest(OperationControl& ops, const ManifestFetchOptions& options = {});
Result<ModuleManifest> getModulesManifest(OperationControl& ops, const ManifestFetchOptions& options = {});

}  // namespace orvod
