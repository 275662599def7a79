#include "content/manifest_install.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "bridge/service.h"
#include "content/blake2b.h"
#include "content/content_db.h"
#include "content/content_download.h"
#include "content/db.h"
#include "content/db_pool.h"
#include "content/dependencies.h"
#include "download/download_errors.h"
#include "download/parse_util.h"
#include "net/do_http.h"
#include "net/http_types.h"

namespace orvod {
namespace {

constexpr int kManifestAttempts = 5;

std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// One GET: the body text, or the failure and whether it is worth another try.
struct Attempt {
  Result<std::string> text = Error::make("not attempted");
  bool retry = false;
};

Attempt getOnce(Service& svc, const std::string& url, const InstallServices& services) {
  const auto& retryable = services.isRetryable ? services.isRetryable : isRetryableDownloadErr;
  auto resp = net::httpGet(svc.ops(), url);
  if (!resp) {
    const Error err = resp.error();
    return {err, !err.is(ErrorKind::Aborted) && retryable(err)};
  }
  auto body = net::readAll(*resp);
  resp->close();
  if (!body) {
    const Error err = mapAbortErr(body.error());
    return {err, !err.is(ErrorKind::Aborted) && retryable(err)};
  }
  const int status = resp->statusCode;
  if (status >= 200 && status <= 299) return {std::move(*body), false};
  return {Error(ErrorKind::Http, fmt::format("Unexpected status: {}", status)),
          status == 429 || status >= 500};
}

}  // namespace

Result<FetchedManifest> fetchManifest(Service& svc, const std::string& url,
                                      const InstallServices& services) {
  std::string text;
  for (int attempt = 1;; ++attempt) {
    if (svc.isAborted()) return errAborted();
    Attempt a = getOnce(svc, url, services);
    if (a.text) {
      text = std::move(*a.text);
      break;
    }
    if (attempt == kManifestAttempts || !a.retry) return a.text.error();
    const std::chrono::milliseconds pause(500 * attempt);
    if (services.sleep) {
      services.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  auto entries = parseManifestText(text);
  if (!entries) return entries.error();
  return FetchedManifest{std::move(text), std::move(*entries)};
}

Result<std::int64_t> installFromManifest(Service& svc, const ContentBuild& build,
                                         const InstallServices& services) {
  svc.emit({.stage = "fetching-manifest", .message = "Downloading manifest"});
  auto manifest = fetchManifest(svc, build.manifestUrl, services);
  if (!manifest) return manifest.error();
  const std::vector<manifestEntry>& entries = manifest->entries;

  if (!svc.skipHash && hexUpper(blake2b256(manifest->text)) != upperAscii(build.manifestHash)) {
    return Error(ErrorKind::Parse, "Manifest hash mismatch");
  }

  auto versionId = createContentVersion(svc.db(), {}, build.forkId, build.version);
  if (!versionId) return versionId.error();
  const std::int64_t id = *versionId;
  auto fail = [&](Error err) -> Result<std::int64_t> {
    discardContentVersion(svc.db(), id);
    return err;
  };

  auto manifestHash = decodeHexBytes(build.manifestHash);
  if (!manifestHash) return fail(manifestHash.error().wrap("invalid manifest hash: "));

  auto db = requireDb(svc.db());
  if (!db) return fail(db.error());

  ContentIdMap contentIds;
  std::vector<std::uint32_t> missing;
  {
    auto lease = (*db)->acquire();
    if (!lease) return fail(lease.error());
    auto find = (*lease)->prepare("SELECT Id FROM Content WHERE Hash = ?");
    if (!find) return fail(find.error());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (contentIds.count(e.HashHex) != 0) continue;
      find->bindBlob(1, e.HashBuf);
      auto row = find->step();
      if (!row) return fail(row.error());
      if (*row) {
        contentIds[e.HashHex] = find->columnInt64(0);
      } else {
        missing.push_back(static_cast<std::uint32_t>(i));
      }
      find->reset();
    }
  }

  if (!missing.empty()) {
    if (auto err = downloadMissingManifestContent(svc, build.manifestDownloadUrl, entries, missing,
                                                  contentIds)) {
      return fail(err);
    }
  }

  svc.emit({.stage = "ingesting", .message = "Building manifest database"});
  // The transaction must be over (committed or rolled back) before a discard
  // runs on another connection, or the discard would wait on its lock.
  const Error linkErr = [&]() -> Error {
    auto lease = (*db)->acquire();
    if (!lease) return lease.error();
    auto tx = (*lease)->begin();
    if (!tx) return tx.error();
    auto insert = (*lease)->prepare(
        "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (?, ?, ?)");
    if (!insert) return insert.error();
    for (const auto& e : entries) {
      const auto it = contentIds.find(e.HashHex);
      if (it == contentIds.end()) return Error(ErrorKind::NotFound, "Missing content for " + e.Path);
      insert->bindAll(id, e.Path, it->second);
      if (auto err = insert->run()) return err;
    }
    return tx->commit();
  }();
  if (linkErr) return fail(linkErr);

  auto modules = getManifestModulesFromDb(svc.db(), id);
  const std::vector<std::string> moduleList = modules ? std::move(*modules) : std::vector<std::string>{};
  if (auto err = insertDependencies(svc.db(), id, build.engineVersion, moduleList,
                                    services.loadModules)) {
    return fail(err);
  }
  // The digest goes in last: it is what marks the version complete, so a
  // process that dies before this leaves a version under way (discarded at
  // the next start), never a complete one without its dependency rows.
  {
    auto lease = (*db)->acquire();
    if (!lease) return fail(lease.error());
    if (auto err = (*lease)->execute("UPDATE ContentVersion SET Hash = ? WHERE Id = ?",
                                     *manifestHash, id)) {
      return fail(err);
    }
  }
  cullOldContentVersions(svc.db());
  return id;
}

}  // namespace orvod
