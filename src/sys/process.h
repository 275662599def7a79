// A child process started from an argument vector (never through a shell),
// and its end.
//
// The child gets standard input from the null device, standard output and
// standard error from the descriptors given (the null device when none), and
// no other descriptor of ours, whatever thread opened it. Its environment has
// one entry per name (the last one wins) and its signal mask and the
// dispositions of the signals we ignore are reset.
//
// Thread-safe. The pid is signalled only while the child has not been reaped,
// so a signal can never reach an unrelated process that reused the pid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvod {

struct SpawnSpec {
  std::string path;               // a name without "/" is looked up on our PATH
  std::vector<std::string> args;  // without argument zero, which is `path`
  std::string dir;                // empty: our own working directory
  std::vector<std::string> env;
  int stdoutFd = -1;  // -1: the null device
  int stderrFd = -1;
  bool newProcessGroup = false;  // leader of a group whose id is its pid
};

class Process {
 public:
  // Starts the child; the error names the program and the system's reason.
  static Result<std::shared_ptr<Process>> start(const SpawnSpec& spec);

  ~Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until the child ends and reaps it. Success for exit status 0, else
  // the end error ("exit status N", "signal: ..."). Call it from one thread
  // only, once.
  Error wait();

  // kill(pid, sig) / kill(-pid, sig); an error once the child was reaped.
  Error signal(int sig);
  Error signalGroup(int sig);

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  Error send(pid_t target, int sig);

  const pid_t pid_;
  std::mutex mu_;        // orders signals against reaping
  bool reaped_ = false;  // guarded by mu_
};

// The end error for a wait status: "exit status N", "signal: <the system's
// description>" with " (core dumped)" when a core was written; success for
// exit status 0.
Error processEndError(int waitStatus);

}  // namespace orvod
