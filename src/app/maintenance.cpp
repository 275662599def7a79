#include "app/maintenance.h"

#include <fmt/core.h>

#include <system_error>
#include <thread>
#include <vector>

#include "app/service.h"
#include "core/log.h"
#include "launch/game_kill.h"
#include "launch/game_process_slot.h"
#include "sys/process.h"

namespace orvod {
namespace {

// Keeps new operations from beginning for the life of a maintenance command.
class OperationsHold {
 public:
  explicit OperationsHold(OperationControl& ops) : ops_(ops) { ops_.holdOperations(); }
  ~OperationsHold() { ops_.releaseOperations(); }
  OperationsHold(const OperationsHold&) = delete;
  OperationsHold& operator=(const OperationsHold&) = delete;

 private:
  OperationControl& ops_;
};

// Cancel, stop the game, the grace, and then the wait for the cancelled
// operation to be gone: after this nothing of it touches the stores.
void stopUsers(Service& svc, const MaintenanceTiming& timing) {
  svc.ops().cancel();
  killGameIfRunning(svc.game());
  (void)svc.ops().clock().sleepFor(nullptr, timing.grace);
  svc.ops().waitForOperationsToEnd();
}

}  // namespace

Error removePathWithRetry(const std::filesystem::path& path, int retries,
                          std::chrono::milliseconds delay, const Clock& clock) {
  Error last;
  for (int attempt = 0; attempt < retries; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    last = Error(ErrorKind::Io, fmt::format("remove {}: {}", path.string(), ec.message()));
    (void)clock.sleepFor(nullptr, delay);
  }
  return last;
}

void killGameIfRunning(launch::GameProcessSlot& game) {
  std::shared_ptr<Process> p = game.get();
  if (!p) return;
  logf("killing game process pid={} before file cleanup", p->pid());
  if (Error err = launch::killProcessGroup(*p); !err.ok()) {
    logf("failed to kill game before cleanup: {}", err.message());
  }
  game.clearGameProcess();
}

Error closeDb(Service& svc) { return svc.db().close(); }

Error deleteContent(Service& svc, const MaintenanceTiming& timing) {
  logf("DeleteContent called, dbPath={} modulesDir={} downloadsDir={} contentCacheDir={}",
       svc.contentDbPath.string(), svc.modulesDir.string(), svc.downloadsDir.string(),
       svc.contentCacheDir.string());
  OperationsHold hold(svc.ops());
  stopUsers(svc, timing);
  // A status query or an install opening the database between the close and
  // the removal would keep writing into an unlinked file; openings wait here.
  DbSlot::ClosedHold keepClosed(svc.db());
  if (Error err = closeDb(svc); !err.ok()) logf("failed to close db: {}", err.message());

  const std::string db = svc.contentDbPath.string();
  const std::vector<std::filesystem::path> paths = {
      db, db + "-wal", db + "-shm", svc.modulesDir, svc.downloadsDir, svc.contentCacheDir};
  for (const auto& path : paths) {
    if (Error err = removePathWithRetry(path, 5, timing.retryDelay, svc.ops().clock()); !err.ok()) {
      logf("failed to remove {}: {}", path.string(), err.message());
      return err;
    }
  }
  logf("deleted content db, modules, downloads and content cache");
  return {};
}

Error deleteEngines(Service& svc, const MaintenanceTiming& timing) {
  logf("DeleteEngines called, enginesDir={}", svc.enginesDir.string());
  OperationsHold hold(svc.ops());
  stopUsers(svc, timing);
  if (Error err = removePathWithRetry(svc.enginesDir, 5, timing.retryDelay, svc.ops().clock());
      !err.ok()) {
    logf("failed to remove engines: {}", err.message());
    return err;
  }
  logf("deleted engines directory");
  return {};
}

}  // namespace orvod
