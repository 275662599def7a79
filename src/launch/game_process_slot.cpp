/*
 * Keeps a shared reference to the current game under a mutex; readers get their own copy, which
 * stays valid after the slot changes.
 */
#include "launch/game_process_slot.h"

#include <utility>

#include "sys/process.h"

namespace orvod::launch {

GameProcessSlot::GameProcessSlot() = default;
GameProcessSlot::~GameProcessSlot() = default;

std::shared_ptr<Process> GameProcessSlot::get() const {
  std::lock_guard<std::mutex> lock(gameProcMu_);
  return gameProc_;
}

void GameProcessSlot::setGameProcess(std::shared_ptr<Process> p) {
  // Declared before the lock, so it is destroyed after the unlock: a last reference never runs the
  // Process destructor under the mutex.
  std::shared_ptr<Process> old;
  std::lock_guard<std::mutex> lock(gameProcMu_);
  old = std::exchange(gameProc_, std::move(p));
}

void GameProcessSlot::clearGameProcess() { setGameProcess(nullptr); }

void GameProcessSlot::clearGameProcessIf(const std::shared_ptr<Process>& p) {
  std::lock_guard<std::mutex> lock(gameProcMu_);
  if (gameProc_ == p) gameProc_.reset();
}

}  // namespace orvod::launch
