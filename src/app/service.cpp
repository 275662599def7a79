/*
 * Builds the daemon's shared state from one base directory and two environment flags, and lends
 * parts of it to the subsystems. The sites point at the Service's own members, so they must not
 * outlive it, and the flows using them meet at the same trash.
 */
#include "app/service.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "content/content_db.h"
#include "net/http_client.h"

namespace orvod {
namespace {

bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

}  // namespace

// Members are initialized in declaration order: base is moved into baseDir first, the paths are
// then built from baseDir, and lockPath is ready before the lock that takes it. With both
// variables unset, skipHash is false and fastDb is true.
Service::Service(std::filesystem::path base, ProgressFn progressFn)
    : baseDir(std::move(base)),
      contentDbPath(baseDir / "content.db"),
      downloadsDir(baseDir / "downloads"),
      enginesDir(baseDir / "engines"),
      modulesDir(baseDir / "modules"),
      contentCacheDir(baseDir / "content-cache"),
      lockPath(baseDir / "orvod.lock"),
      skipHash(envIs("ORVO_SKIP_HASH", "1")),
      fastDb(!envIs("ORVO_FAST_DB", "0")),
      ops_(std::move(progressFn), [] { return net::newOperationClient(); }),
      baseLock_(lockPath),
      trash_(baseDir / "trash") {}

Service::~Service() = default;

ContentSite Service::contentSite() {
  return {.ops = ops_,
          .db = db_,
          .downloadsDir = downloadsDir,
          .skipHash = skipHash,
          .zipGate = zipGate_,
          .contentCacheDir = contentCacheDir,
          .trash = &trash_,
          .early = &earlyTakes_};
}

EngineSite Service::engineSite() {
  return {
      .ops = ops_, .db = db_, .enginesDir = enginesDir, .modulesDir = modulesDir, .trash = &trash_};
}

std::unique_ptr<Service> newService(std::filesystem::path baseDir, ProgressFn progressFn) {
  return std::make_unique<Service>(std::move(baseDir), std::move(progressFn));
}

// The sweep is requested after each successful call and skipped on failure.
Error ensureDb(Service& svc) {
  Error err = ensureDb(svc.db(), svc.contentDbPath, svc.fastDb, svc.contentCacheDir, svc.baseLock(),
                       &svc.trash());
  // What a daemon that ended mid-deletion left there.
  if (err.ok()) svc.trash().sweep();
  return err;
}

}  // namespace orvod
