// The one long-lived object of the daemon: the paths under the base
// directory, the two environment flags, and the control of long operations.
// Subsystems take the narrow piece they need (paths, `ops()`).
#pragma once

#include <filesystem>
#include <memory>

#include "bridge/operation.h"
#include "content/db_slot.h"
#include "content/zip_gate.h"
#include "core/progress.h"
#include "launch/game_process_slot.h"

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
  const bool skipHash;                          // ORVO_SKIP_HASH is exactly "1"
  const bool fastDb;                            // ORVO_FAST_DB is not exactly "0"

  OperationControl& ops() { return ops_; }
  // The content database handle: empty until ensureDb (content/content_db.h).
  DbSlot& db() { return db_; }
  const DbSlot& db() const { return db_; }
  // The running game process (`gameProc` under `gameProcMu`).
  launch::GameProcessSlot& game() { return game_; }
  // One content zip at a time through `downloadsDir` (content/zip_gate.h).
  ZipGate& zipGate() { return zipGate_; }

  void Cancel() { ops_.Cancel(); }
  void Pause() { ops_.Pause(); }
  void Resume() { ops_.Resume(); }
  bool isAborted() const { return ops_.isAborted(); }
  Error waitIfPausedOrCancelled() { return ops_.waitIfPausedOrCancelled(); }
  void emit(const ProgressPayload& payload) const { ops_.emit(payload); }

 private:
  OperationControl ops_;
  DbSlot db_;
  launch::GameProcessSlot game_;
  ZipGate zipGate_;
};

std::unique_ptr<Service> NewService(std::filesystem::path baseDir, ProgressFn progressFn);

}  // namespace orvod
