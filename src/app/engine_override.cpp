/*
 * Decides which engine version a build runs on from two environment variables. A forced version
 * returns before any manifest is requested; otherwise the latest setting leads to a fetch, and a
 * failed fetch leaves the build as it came.
 */
#include "app/engine_override.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "engine/version_order.h"

namespace orvod {
namespace {

std::string overrideVersion() {
  const char* v = std::getenv("ORVO_ENGINE_VERSION_OVERRIDE");
  // getenv gives null for an unset variable, which must not reach trimSpace; a value of blanks
  // trims to empty and so counts as unset too.
  return v ? std::string(trimSpace(v)) : std::string();
}

bool latestRequested() {
  const char* v = std::getenv("ORVO_ENGINE_VERSION_LATEST");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

BuildInfo applyEngineOverride(OperationControl& ops, BuildInfo build) {
  const std::string forced = overrideVersion();
  if (!forced.empty()) {
    if (forced != build.engine_version) {
      logf("engine override: {} -> {}", build.engine_version, forced);
    }
    build.engine_version = forced;
    return build;
  }
  if (!latestRequested()) return build;
  auto manifest = getEngineManifest(ops);
  if (!manifest.ok()) return build;
  const std::string latest = latestEngineVersion(*manifest);
  if (!latest.empty() && latest != build.engine_version) {
    logf("engine override latest: {} -> {}", build.engine_version, latest);
    build.engine_version = latest;
  }
  return build;
}

bool engineOverrideActive() { return !overrideVersion().empty() || latestRequested(); }

std::string latestEngineVersion(const EngineManifest& manifest) {
  std::vector<std::string> versions;
  versions.reserve(manifest.size());
  for (const auto& [version, info] : manifest) versions.push_back(version);
  // back() on an empty vector is undefined, so an empty manifest has to leave here.
  if (versions.empty()) return {};
  sortVersions(versions);
  return versions.back();
}

}  // namespace orvod
