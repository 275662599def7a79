// The running game process of the daemon (`gameProc`), guarded by
// `gameProcMu`. No other lock is taken while it is held.
#pragma once

#include <memory>
#include <mutex>

namespace orvod {
class Process;
}  // namespace orvod

namespace orvod::launch {

class GameProcessSlot {
 public:
  GameProcessSlot();
  ~GameProcessSlot();
  GameProcessSlot(const GameProcessSlot&) = delete;
  GameProcessSlot& operator=(const GameProcessSlot&) = delete;

  std::shared_ptr<Process> get() const;
  void setGameProcess(std::shared_ptr<Process> p);
  // Forgets whatever process is held (the maintenance commands, after a kill).
  void clearGameProcess();
  // Forgets `p` only if it is still the one held: the end of an older game
  // must not hide a newer one that is still running.
  void clearGameProcessIf(const std::shared_ptr<Process>& p);

 private:
  mutable std::mutex gameProcMu_;
  std::shared_ptr<Process> gameProc_;
};

}  // namespace orvod::launch
