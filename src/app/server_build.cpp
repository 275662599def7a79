/*
 * Chains the server query, the engine override and the database opening, passing the first error
 * straight back to the caller.
 */
#include "app/server_build.h"

#include "app/engine_override.h"
#include "app/service.h"

namespace orvod {

Result<ServerBuild> fetchServerBuild(Service& svc, std::string_view address) {
  auto info = getServerInfo(svc.ops(), address);
  if (!info.ok()) return info.error();
  // Works on the build still inside `info`, so it must come before the move below; the returned
  // record keeps the build as sent, beside the overridden one.
  BuildInfo build = applyEngineOverride(svc.ops(), info->build);
  return ServerBuild{.server = std::move(*info), .build = std::move(build)};
}

Error openForBuild(Service& svc, const BuildInfo& build) {
  if (build.engine_version.empty()) return Error::make("Server did not report engine version");
  return ensureDb(svc);
}

Result<ServerBuild> prepareServerBuild(Service& svc, std::string_view address) {
  auto prepared = fetchServerBuild(svc, address);
  if (!prepared.ok()) return prepared;
  if (Error err = openForBuild(svc, prepared->build); !err.ok()) return err;
  return prepared;
}

}  // namespace orvod
