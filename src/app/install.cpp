/*
 * Turns a server address into a ready client build: the server's record is fetched and the
 * database opened, then one operation finds or installs the content version, adds the engine and
 * modules, and writes the files to the content cache. Control runs from install through
 * ensureContentAndEngine down to ensureContentVersion, and the version id found there travels back
 * up to name the cache directory. A launch enters at ensureContentAndEngine, inside an operation
 * of its own. The Service carries the shared state, and its database must be open before
 * ensureContentVersion is called.
 */
#include "app/install.h"

#include <string>
#include <system_error>

#include "app/install_services.h"
#include "app/server_build.h"
#include "app/service.h"
#include "content/blake2b.h"
#include "content/content_db.h"
#include "content/manifest_install.h"
#include "content/materialize.h"
#include "content/stream_files.h"
#include "content/zip_install.h"
#include "core/log.h"
#include "core/stages.h"
#include "download/download_errors.h"
#include "download/space_check.h"
#include "engine/module_deps.h"

namespace orvod {
namespace {

// Drops the client zip and its partial file so the retry starts afresh;
// through the zip gate, so that another daemon's download is left alone.
void removeClientZip(Service& svc) {
  // The gate has to be entered before either file is touched. When entering fails, nothing is
  // removed and the caller's second attempt starts with the files as they are.
  ZipGate::Pass pass(svc.contentSite().zipGate);
  if (auto err = pass.enter(svc.ops(), svc.downloadsDir); !err.ok()) return;
  std::error_code ec;
  std::filesystem::remove(svc.downloadsDir / "client.zip.part", ec);
  std::filesystem::remove(svc.downloadsDir / "client.zip", ec);
}

// An install that ran out of disk leaves nothing that holds it full: the
// complete client zip (the next zip install downloads it again anyway; the
// download itself removes its partial file).
Result<std::int64_t> afterDiskFull(const Service& svc, Result<std::int64_t> id) {
  // Any other result, success included, passes through unchanged. A failed removal is ignored, so
  // the caller still sees the disk-full error.
  if (!id.ok() && id.error().is(ErrorKind::DiskFull)) {
    std::error_code ec;
    std::filesystem::remove(svc.downloadsDir / "client.zip", ec);
  }
  return id;
}

}  // namespace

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
  // The lookup below goes by hash, so a manifest named without one is fetched and hashed here. The
  // 32 bytes of BLAKE2b-256 become 64 hex characters.
  if (!content.manifestUrl.empty() && !content.manifestDownloadUrl.empty() &&
      content.manifestHash.empty()) {
    svc.ops().emit({.stage = stage::kFetchingManifest, .message = "Получение манифеста"});
    auto manifest = fetchManifest(svc.ops(), content.manifestUrl, hooks.services);
    if (!manifest.ok()) return manifest.error();
    content.manifestHash = hexUpper(blake2b256(manifest->text));
  }

  // An id of 0 means no match and falls through to an install; a match returns before anything in
  // the downloads directory is touched.
  if (auto found = findMatchingContentVersion(svc.db(), content.manifestHash, content.hash)) {
    touchContentVersion(svc.db(), found);
    return found;
  }

  // Stream files of earlier attempts are never read again.
  if (int stale = removeStreamFiles(svc.downloadsDir); stale > 0) {
    logf("removed {} stream files of earlier installs", stale);
  }
  // The hash is set by now even if the server sent none. This branch returns either way, so a
  // failed manifest install does not go on to the zip branch below.
  if (!content.manifestUrl.empty() && !content.manifestDownloadUrl.empty() &&
      !content.manifestHash.empty()) {
    auto id = installFromManifest(svc.contentSite(), content, hooks.services);
    // Success and errors other than corruption end here. The second attempt's result is final,
    // whatever it is.
    if (id.ok() || !isContentCorruptionErr(id.error())) return afterDiskFull(svc, std::move(id));
    logf("content install failed ({}), retrying from scratch", id.error().message());
    removeClientZip(svc);
    return afterDiskFull(svc, installFromManifest(svc.contentSite(), content, hooks.services));
  }
  if (!content.downloadUrl.empty()) {
    auto id = installFromZip(svc.contentSite(), content, hooks.services);
    if (id.ok() || !isContentCorruptionErr(id.error())) return afterDiskFull(svc, std::move(id));
    logf("zip install failed ({}), retrying from scratch", id.error().message());
    removeClientZip(svc);
    return afterDiskFull(svc, installFromZip(svc.contentSite(), content, hooks.services));
  }
  return Error::make("Server did not provide download URL");
}

Result<std::int64_t> ensureContentAndEngine(Service& svc, const BuildInfo& build,
                                            const InstallHooks& hooks) {
  auto id = ensureContentVersion(svc, build, hooks);
  if (!id.ok()) return id.error();
  if (auto err = ensureEngineAndModules(svc.engineSite(), build, *id); !err.ok()) return err;
  if (auto err = materializeModules(svc.db(), svc.modulesDir, *id); !err.ok()) {
    logf("materialize modules error: {}", err.message());
  }
  return *id;
}

Result<std::int64_t> ensureContentAndEngine(Service& svc, const BuildInfo& build) {
  return ensureContentAndEngine(svc, build, defaultInstallHooks(svc));
}

Error install(Service& svc, std::string_view address, const InstallHooks& hooks) {
  auto prepared = prepareServerBuild(svc, address);
  if (!prepared.ok()) return prepared.error();
  const BuildInfo& build = prepared->build;

  // Opened only once the server's record and the database are ready, so an error before this point
  // returns without the cancel and disk-full mapping used below. Locals are destroyed in reverse
  // order, so the early-takes scope closes before the operation does.
  OperationScope operation(svc.ops());
  const EarlyTakesSlot::Scope early(svc.earlyTakes());
  auto id = ensureContentAndEngine(svc, build, hooks);
  if (!id.ok()) return nameDiskFull(mapAbortErr(id.error()));
  if (svc.ops().isAborted()) return errAborted();
  // Version 7, for example, is written to the directory "7" inside the content cache.
  const auto target = svc.contentCacheDir / std::to_string(*id);
  if (auto err = materializeAllContent(svc.ops(), svc.db(), svc.materializeLocks(), *id, target,
                                       svc.contentCacheDir, &svc.earlyTakes());
      !err.ok()) {
    // A tree without its stamp is rebuilt whole by the next write-out; on a
    // full disk it would only keep the disk full until then.
    if (err.is(ErrorKind::DiskFull)) {
      std::error_code ec;
      std::filesystem::remove_all(target, ec);
    }
    return nameDiskFull(mapAbortErr(err));
  }
  // A cancel that arrives while the write-out is finishing is still answered with "aborted", not
  // with the completed event.
  if (svc.ops().isAborted()) return errAborted();
  svc.ops().emit({.stage = stage::kCompleted, .message = "Готово"});
  return {};
}

Error install(Service& svc, std::string_view address) {
  return install(svc, address, defaultInstallHooks(svc));
}

}  // namespace orvod
