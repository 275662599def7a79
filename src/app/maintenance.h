// The maintenance commands: "deleteContent" and "deleteEngines" clear the
// back end's stores so that the next install starts from nothing.
//
// Both hold new operations back, cancel the running one, stop the game, give
// the cancelled operation a short grace, and then wait until it has really
// ended before the database is closed and the files go: a cancelled operation
// stops at its next checkpoint, and nothing may still use the database handle
// or write into a directory while it is being removed.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/clock.h"
#include "core/error.h"

namespace orvod {

class Service;
namespace launch {
class GameProcessSlot;
}

struct MaintenanceTiming {
  std::chrono::milliseconds grace{300};       // after the cancel, before closing
  std::chrono::milliseconds retryDelay{400};  // after each failed removal
};

// Removes the content database with its "-wal" and "-shm" files, then the
// modules, downloads and content cache directories, in that order. The first
// path that cannot be removed ends the command with its error; the later
// paths stay. Logs and native libraries are left alone.
Error deleteContent(Service& svc, const MaintenanceTiming& timing = {});
// Removes the engines directory; the database stays open and in place.
Error deleteEngines(Service& svc, const MaintenanceTiming& timing = {});

// Checkpoints and closes the database, forgetting it in any case; success
// when none is open.
Error closeDb(Service& svc);
// Kills the running game's process group and forgets the process; failures
// are logged.
void killGameIfRunning(launch::GameProcessSlot& game);
// Removes `path` recursively with up to `retries` attempts, sleeping
// `delay` on `clock` after each failed one. A missing path counts as removed; after
// the last failure its error is returned. Nothing is tried for retries <= 0.
Error removePathWithRetry(const std::filesystem::path& path, int retries,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(400),
                          const Clock& clock = realClock());

}  // namespace orvod
