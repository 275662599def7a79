/*
 * Ends the recorded game with SIGKILL. It works on its own shared reference from the slot, so the
 * process object stays alive if a waiter clears the slot meanwhile.
 */
#include "launch/game_kill.h"

#include <signal.h>

#include "core/log.h"
#include "launch/game_process_slot.h"
#include "sys/process.h"

namespace orvod::launch {

Error killProcessGroup(Process& p) {
  if (p.signalGroup(SIGKILL).ok()) return {};
  return p.signal(SIGKILL);
}

Error killGame(GameProcessSlot& slot) {
  std::shared_ptr<Process> p = slot.get();
  if (!p) return Error::make("no game process running");
  logf("killing game process pid={}", p->pid());
  if (Error err = killProcessGroup(*p); !err.ok()) return err.wrap("failed to kill game: ");
  return {};
}

}  // namespace orvod::launch
