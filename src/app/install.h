// Making a server's client build ready: its content version (found, or
// installed from the manifest or the client zip), its engine and modules,
// and the version's files written out to the content cache.
#pragma once

#include <cstdint>
#include <string_view>

#include "content/content_build.h"
#include "core/error.h"
#include "engine/engine_install.h"
#include "server/server_info.h"

namespace orvod {

class Service;

// What the flows borrow from other subsystems; tests replace the waits.
struct InstallHooks {
  InstallServices services;
};

// The daemon's own services (defaultInstallServices) and real waits.
InstallHooks defaultInstallHooks(Service& svc);

// The content fields of a server build.
ContentBuild contentBuildFrom(const BuildInfo& build);

// Serves "install" and "update": server info, engine override, database,
// then one operation (cancel, pause and resume act on it) that ensures
// content, engine and modules, writes the content cache and emits
// "completed". A cancel ends it with "aborted".
Error install(Service& svc, std::string_view address);
Error install(Service& svc, std::string_view address, const InstallHooks& hooks);

// The content version of `build` with its engine and modules in place (the
// module files placed too; a failure to place them is only logged). Runs
// inside the caller's operation. `build` carries the effective engine
// version (after applyEngineOverride).
Result<std::int64_t> ensureContentAndEngine(Service& svc, const BuildInfo& build);
Result<std::int64_t> ensureContentAndEngine(Service& svc, const BuildInfo& build,
                                            const InstallHooks& hooks);

// An installed version matching the build (touched), else a new one from
// the manifest when the server names both manifest endpoints, else from the
// client zip; a content-corruption failure earns one retry from scratch.
Result<std::int64_t> ensureContentVersion(Service& svc, const BuildInfo& build,
                                          const InstallHooks& hooks);

}  // namespace orvod
