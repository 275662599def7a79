/*
 * Turns SIGINT into bytes on a pipe, one per signal, that a poll loop can wait for and
 * drainInterrupts() counts.
 */
#include "orvo/interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace orvo::cli {
namespace {

int pipeFds[2] = {-1, -1};

void onInterrupt(int) {
  // The handler may run between a failed call and its errno check, so errno is put back.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void installInterruptHandlers() {
  // An existing pipe means the handlers are already installed.
  if (pipeFds[0] >= 0) return;
  // Non-blocking, so the handler can't hang on a full pipe and draining stops at an empty one.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

int interruptFd() { return pipeFds[0]; }

int drainInterrupts() {
  int count = 0;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return count;
    count += static_cast<int>(n);
  }
}

}  // namespace orvo::cli
