/*
 * Admits one holder at a time, first by a flag shared within the process, then by the directory
 * lock, checking for pause and cancel about every 50 ms while it waits.
 */
#include "content/zip_gate.h"

#include <chrono>

#include "core/operation.h"
#include "sys/file_lock.h"

namespace orvod {

ZipGate::Pass::~Pass() {
  // A pass that never got the flag must not free another's.
  if (!held_) return;
  {
    std::lock_guard<std::mutex> lock(gate_.mu_);
    gate_.busy_ = false;
  }
  gate_.freed_.notify_all();
}

Error ZipGate::Pass::enter(OperationControl& ops, const std::filesystem::path& downloadsDir) {
  if (auto err = enterProcess(ops); !err.ok()) return err;
  if (downloadsDir.empty()) return {};
  auto locked = lockOwnDir(downloadsDir, [&ops] {
    if (Error e = ops.waitIfPausedOrCancelled(); !e.ok()) return e;
    return ops.sleep(std::chrono::milliseconds(50));
  });
  if (!locked.ok()) return locked.error();
  dirLock_ = std::move(*locked);
  return {};
}

Error ZipGate::Pass::enterProcess(OperationControl& ops) {
  std::unique_lock<std::mutex> lock(gate_.mu_);
  while (gate_.busy_) {
    if (gate_.freed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !gate_.busy_; })) {
      break;
    }
    // A pause can last long; holding the mutex through it would block the holder's destructor.
    lock.unlock();
    if (auto err = ops.waitIfPausedOrCancelled(); !err.ok()) return err;
    lock.lock();
  }
  gate_.busy_ = true;
  // Set before the directory lock is tried, so a failure there still frees the gate on
  // destruction.
  held_ = true;
  return {};
}

}  // namespace orvod
