// The composition root of the daemon: the paths under the base directory,
// the two environment flags, the control of long operations, the database
// slot, the running game and the content zip gate. Use cases in app/ take the
// whole Service; every subsystem below takes only the narrow pieces it needs
// (contentSite(), engineSite(), a path, ops(), db()).
#pragma once

#include <filesystem>
#include <memory>

#include "content/content_site.h"
#include "content/early_takes.h"
#include "content/target_locks.h"
#include "content/zip_gate.h"
#include "core/operation.h"
#include "core/progress.h"
#include "engine/engine_install.h"
#include "launch/game_process_slot.h"
#include "sql/db_slot.h"
#include "sys/file_lock.h"
#include "sys/trash.h"

namespace orvod {

class Service {
 public:
  // Computes the paths and reads ORVO_SKIP_HASH and ORVO_FAST_DB; creates
  // nothing on disk.
  Service(std::filesystem::path baseDir, ProgressFn progressFn);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::filesystem::path baseDir;
  const std::filesystem::path contentDbPath;    // <base>/content.db
  const std::filesystem::path downloadsDir;     // <base>/downloads
  const std::filesystem::path enginesDir;       // <base>/engines
  const std::filesystem::path modulesDir;       // <base>/modules
  const std::filesystem::path contentCacheDir;  // <base>/content-cache
  const std::filesystem::path lockPath;         // <base>/orvod.lock, see baseLock()
  const bool skipHash;                          // ORVO_SKIP_HASH is exactly "1"
  const bool fastDb;                            // ORVO_FAST_DB is not exactly "0"

  OperationControl& ops() { return ops_; }
  // The content database handle: empty until ensureDb.
  DbSlot& db() { return db_; }
  const DbSlot& db() const { return db_; }
  // The running game process (`gameProc` under `gameProcMu`).
  launch::GameProcessSlot& game() { return game_; }
  // One materialization at a time per content-cache directory.
  TargetLocks& materializeLocks() { return materializeLocks_; }

  // Shared by every daemon on the base directory from its first database
  // opening on; taken exclusively once, then, only by a daemon alone there.
  BaseDirLock& baseLock() { return baseLock_; }

  // Deletes discarded trees (<base>/trash) off the threads that answer.
  Trash& trash() { return trash_; }
  // An update's early takes, from its content install to its write-out.
  EarlyTakesSlot& earlyTakes() { return earlyTakes_; }

  // The pieces the content install flows and the engine installs borrow.
  ContentSite contentSite();
  EngineSite engineSite();

 private:
  OperationControl ops_;
  DbSlot db_;
  BaseDirLock baseLock_;
  launch::GameProcessSlot game_;
  ZipGate zipGate_;  // one content zip at a time through downloadsDir
  TargetLocks materializeLocks_;
  Trash trash_;
  EarlyTakesSlot earlyTakes_;  // after the trash: what it holds discards through it
};

std::unique_ptr<Service> newService(std::filesystem::path baseDir, ProgressFn progressFn);

// Opens the content database at `svc.contentDbPath` unless it is open
// (content/content_db.h); after the first opening, sweeps the trash of
// daemons that ended mid-deletion.
Error ensureDb(Service& svc);

}  // namespace orvod
