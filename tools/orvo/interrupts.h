// Ctrl-C as an event: SIGINT is caught and turned into a byte on a pipe that
// the session's poll loop watches, so that the loop can ask the daemon to
// cancel instead of dying. SIGPIPE is ignored: a daemon that went away shows
// up as a failed write.
#pragma once

namespace orvo::cli {

// Installs the handlers; call once, before the daemon starts.
void installInterruptHandlers();
// The read end of the pipe; readable after each SIGINT.
int interruptFd();
// Reads what is pending on the pipe and gives the number of SIGINTs in it.
int drainInterrupts();

}  // namespace orvo::cli
