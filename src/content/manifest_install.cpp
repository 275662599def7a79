#include "content/manifest_install.h"

#include <fmt/format.h>

#include "content/blake2b.h"
#include "content/content_db.h"
#include "content/content_download.h"
#include "content/content_lookup.h"
#include "content/content_site.h"
#include "content/dependencies.h"
#include "content/early_takes.h"
#include "content/install_space.h"
#include "content/manifest_rows.h"
#include "content/older_tree.h"
#include "content/zip_gate.h"
#include "core/operation.h"
#include "core/stages.h"
#include "core/strings.h"
#include "download/get_with_retry.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "sys/numbers.h"

namespace orvod {

Result<FetchedManifest> fetchManifest(OperationControl& ops, const std::string& url,
                                      const InstallServices& services) {
  std::string text;
  const Error err = getWithRetry(ops, url,
                                 {.isRetryable = services.isRetryable,
                                  .maxBody = kMaxManifestTextBytes,
                                  .decode = [&](Result<std::string> body) -> Error {
                                    if (!body.ok()) return mapAbortErr(body.error());
                                    text = std::move(*body);
                                    return {};
                                  }});
  if (!err.ok()) return err;
  auto entries = parseManifestText(text);
  if (!entries.ok()) return entries.error();
  return FetchedManifest{std::move(text), std::move(*entries)};
}

Result<std::int64_t> installFromManifest(const ContentSite& site, const ContentBuild& build,
                                         const InstallServices& services) {
  auto db = requireDb(site.db);
  if (!db.ok()) return db.error();
  // Read while the manifest comes, for the space estimate and early takes.
  auto older = readOlderTreeAside(site.ops, *db, site.contentCacheDir);
  site.ops.emit({.stage = stage::kFetchingManifest, .message = "Downloading manifest"});
  auto manifest = fetchManifest(site.ops, build.manifestUrl, services);
  if (!manifest.ok()) return manifest.error();
  const std::vector<ManifestEntry>& entries = manifest->entries;

  if (!site.skipHash && hexUpper(blake2b256(manifest->text)) != toUpperAscii(build.manifestHash)) {
    return Error(ErrorKind::Parse, "Manifest hash mismatch");
  }

  auto versionId = createContentVersion(site.db, {}, build.forkId, build.version);
  if (!versionId.ok()) return versionId.error();
  const std::int64_t id = *versionId;
  auto fail = [&](Error err) -> Result<std::int64_t> {
    if (site.early != nullptr) site.early->clear();
    discardContentVersion(site.db, id);
    return err;
  };

  auto manifestHash = decodeHexBytes(build.manifestHash);
  if (!manifestHash.ok()) return fail(manifestHash.error().wrap("invalid manifest hash: "));

  EntryContentIds contentIds;
  std::vector<std::uint32_t> missing;
  std::int64_t presentBytes = 0;  // what writing out the stored files will take
  std::optional<OlderTree> olderTree;
  std::vector<EarlyTakes::Shared> shared;
  {
    auto lease = (*db)->acquire();
    if (!lease.ok()) return fail(lease.error());
    // One read transaction for all the lookups below: each statement would
    // otherwise take and drop the log's read lock on its own.
    auto snapshot = (*lease)->begin(sql::TxMode::Deferred);
    if (!snapshot.ok()) return fail(snapshot.error());
    if (auto err = findStoredContent(**lease, entries, contentIds, missing); !err.ok()) {
      return fail(err);
    }
    if (!missing.empty()) {
      // Only an estimate: a failure to make it leaves it out (and the older
      // tree with it: its write-out then finds it again).
      if (auto tree = older.get(); tree.ok()) olderTree = std::move(*tree);
      auto bytes = presentTreeBytes(**lease, entries, contentIds,
                                    olderTree ? &*olderTree : nullptr,
                                    site.early != nullptr ? &shared : nullptr);
      if (bytes.ok()) presentBytes = *bytes;
    }
  }
  // While the rest downloads, the files shared with the older tree are
  // taken for the write-out.
  if (olderTree && !shared.empty()) {
    site.early->put(std::make_unique<EarlyTakes>(site.ops, id,
                                                 site.contentCacheDir / std::to_string(id),
                                                 std::move(*olderTree), std::move(shared),
                                                 site.trash));
  }

  if (!missing.empty()) {
    if (auto err = downloadMissingManifestContent(site, build.manifestDownloadUrl, entries, missing,
                                                  contentIds, presentBytes);
        !err.ok()) {
      return fail(err);
    }
  }

  site.ops.emit({.stage = stage::kIngesting, .message = "Building manifest database"});
  // The transaction must be over (committed or rolled back) before a discard
  // runs on another connection, or the discard would wait on its lock.
  const Error linkErr = [&]() -> Error {
    auto lease = (*db)->acquire();
    if (!lease.ok()) return lease.error();
    return insertManifestRows(**lease, id, entries, contentIds);
  }();
  if (!linkErr.ok()) return fail(linkErr);

  auto modules = getManifestModulesFromDb(site.db, id);
  // Malformed YAML is ignored; a bomb is not.
  if (!modules.ok() && modules.error().is(ErrorKind::Limit)) return fail(modules.error());
  const std::vector<std::string> moduleList =
      modules.ok() ? std::move(*modules) : std::vector<std::string>{};
  if (auto err =
          insertDependencies(site.db, id, build.engineVersion, moduleList, services.loadModules);
      !err.ok()) {
    return fail(err);
  }
  // The digest goes in last: it is what marks the version complete, so a
  // process that dies before this leaves a version under way (discarded at
  // the next start), never a complete one without its dependency rows.
  {
    auto lease = (*db)->acquire();
    if (!lease.ok()) return fail(lease.error());
    if (auto err =
            (*lease)->execute("UPDATE ContentVersion SET Hash = ? WHERE Id = ?", *manifestHash, id);
        !err.ok()) {
      return fail(err);
    }
  }
  cullOldContentVersions(site.db, site.contentCacheDir, site.trash);
  return id;
}

}  // namespace orvod
