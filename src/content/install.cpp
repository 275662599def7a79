/*
 * Brings a server's client build onto disk: it reads the server's build info, gets the content
 * into the database and the engine in place, then writes the content out to a cache directory.
 * Install runs these steps in order; the version id that ensureContentVersion finds or creates is
 * what the engine and write-out steps work on. The database must be set up before that lookup, and
 * cancellation is checked before and after the final write-out.
 */
#include "content/install.h"

#include <string>
#include <system_error>

#include "bridge/service.h"
#include "content/blake2b.h"
#include "content/content_db.h"
#include "content/engine_override.h"
#include "content/install_services.h"
#include "content/manifest_install.h"
#include "content/materialize.h"
#include "content/zip_install.h"
#include "core/log.h"
#include "download/download_errors.h"
#include "engine/module_deps.h"
#include "server/info_fetch.h"

namespace orvod {
namespace {

// Drops the client zip and its partial file so the retry starts afresh.
void removeClientZip(const Service& svc) {
  // These overloads report through `ec` instead of throwing, and the result is ignored, so a file
  // that is already gone does not stop the retry.
  std::error_code ec;
  std::filesystem::remove(svc.downloadsDir / "client.zip.part", ec);
  std::filesystem::remove(svc.downloadsDir / "client.zip", ec);
}

}  // namespace

// The services keep a reference to `svc`, so the hooks must not outlive it.
InstallHooks defaultInstallHooks(Service& svc) {
  InstallHooks hooks;
  hooks.services = defaultInstallServices(svc);
  return hooks;
}

ContentBuild contentBuildFrom(const BuildInfo& build) {
  ContentBuild c;
  c.downloadUrl = build.download_url;
  c.hash = build.hash;
  c.manifestUrl = build.manifest_url;
  c.manifestDownloadUrl = build.manifest_download_url;
  c.manifestHash = build.manifest_hash;
  c.forkId = build.fork_id;
  c.version = build.version;
  c.engineVersion = build.engine_version;
  return c;
}

Result<std::int64_t> ensureContentVersion(Service& svc, const BuildInfo& build,
                                          const InstallHooks& hooks) {
  if (!svc.db().get()) return Error::make("Database not initialized");
  ContentBuild content = contentBuildFrom(build);
  // When the server gives no digest, it is computed from the manifest text, so that the lookup
  // below can still find a version already stored and skip the install.
  if (!content.manifestUrl.empty() && !content.manifestDownloadUrl.empty() &&
      content.manifestHash.empty()) {
    svc.emit({.stage = "fetching-manifest", .message = "Получение манифеста"});
    auto manifest = fetchManifest(svc, content.manifestUrl, hooks.services);
    if (!manifest) return manifest.error();
    content.manifestHash = hexUpper(blake2b256(manifest->text));
  }

  if (auto found = findMatchingContentVersion(svc.db(), content.manifestHash, content.hash)) {
    touchContentVersion(svc.db(), found);
    return found;
  }

  if (!content.manifestUrl.empty() && !content.manifestDownloadUrl.empty() &&
      !content.manifestHash.empty()) {
    auto id = installFromManifest(svc, content, hooks.services);
    // Only corrupt content earns a second attempt, whose result is final; other failures return at
    // once.
    if (id || !isContentCorruptionErr(id.error())) return id;
    logf("content install failed ({}), retrying from scratch", id.error().message());
    removeClientZip(svc);
    return installFromManifest(svc, content, hooks.services);
  }
  // Reached only when one of the manifest URLs is empty, since a missing digest was filled in
  // above.
  if (!content.downloadUrl.empty()) {
    auto id = installFromZip(svc, content, hooks.services);
    if (id || !isContentCorruptionErr(id.error())) return id;
    logf("zip install failed ({}), retrying from scratch", id.error().message());
    removeClientZip(svc);
    return installFromZip(svc, content, hooks.services);
  }
  return Error::make("Server did not provide download URL");
}

Result<std::int64_t> ensureContentAndEngine(Service& svc, const BuildInfo& build,
                                            const InstallHooks& hooks) {
  auto id = ensureContentVersion(svc, build, hooks);
  if (!id) return id.error();
  if (auto err = ensureEngineAndModules(svc, build, *id, hooks.engine)) return err;
  // A failure here is only logged and the id still returned, whereas an engine failure above ends
  // the install.
  if (auto err = materializeModules(svc, *id)) {
    logf("materialize modules error: {}", err.message());
  }
  return *id;
}

Result<std::int64_t> ensureContentAndEngine(Service& svc, const BuildInfo& build) {
  return ensureContentAndEngine(svc, build, defaultInstallHooks(svc));
}

Error Install(Service& svc, std::string_view address, const InstallHooks& hooks) {
  auto info = getServerInfo(svc.ops(), address);
  if (!info) return info.error();
  // The override is applied first, so that the check below judges the engine version the install
  // will go on with.
  const BuildInfo build = applyEngineOverride(svc.ops(), info->build, hooks.engine.manifestSleep);
  if (build.engine_version.empty()) return Error::make("Server did not report engine version");
  if (auto err = ensureDb(svc)) return err;

  OperationScope operation(svc.ops());
  auto id = ensureContentAndEngine(svc, build, hooks);
  if (!id) return mapAbortErr(id.error());
  if (svc.isAborted()) return errAborted();
  // The version id names the directory: version 42 is written to `42` under the content cache.
  const auto target = svc.contentCacheDir / std::to_string(*id);
  if (auto err = materializeAllContent(svc, *id, target)) return mapAbortErr(err);
  if (svc.isAborted()) return errAborted();
  svc.emit({.stage = "completed", .message = "Готово"});
  return {};
}

Error Install(Service& svc, std::string_view address) {
  return Install(svc, address, defaultInstallHooks(svc));
}

}  // namespace orvod
