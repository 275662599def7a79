// Stopping the running game: the "killGame" request and the group kill that
// the maintenance commands also use.
#pragma once

#include "core/error.h"

namespace orvod {
class Process;
}  // namespace orvod

namespace orvod::launch {

class GameProcessSlot;

// SIGKILL to the process group whose id is the process's pid; when that
// fails (not a group leader, already gone), SIGKILL to the process itself.
Error killProcessGroup(Process& p);

// Kills the recorded game: "no game process running" when there is none,
// "failed to kill game: ..." when the signal cannot be sent. The slot is not
// cleared here; the process's waiter does that when the process has ended.
Error killGame(GameProcessSlot& slot);

}  // namespace orvod::launch
