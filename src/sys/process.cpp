/*
 * Starts child processes with posix_spawn, reports how they end and sends them signals. Starting
 * checks the strings, sets up files, signals and process group, and yields an object holding the
 * child's pid. One thread can then wait for the child while others signal it. Both sides share a
 * mutex and a reaped flag, which keep a signal from going to a pid that the system may have given
 * to another process.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/env_list.h"

namespace orvod {
namespace {

// RAII for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::string signalDescription(int sig) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* d = sigdescr_np(sig)) return d;  // thread-safe, unlike strsignal
  return fmt::format("signal {}", sig);
#else
  const char* d = strsignal(sig);
  return d != nullptr ? d : fmt::format("signal {}", sig);
#endif
}

// A C string ends at its first NUL, so the child would get such an argument, variable or directory
// cut short; start() refuses it instead.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The pointers lead into `strings`, which must outlive the result and stay unchanged. The closing
// nullptr marks the end of the list for exec.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A negative `fd` discards the output. Otherwise the copy made by dup2 lacks close-on-exec, so it
// stays open in the new program.
int addOutput(posix_spawn_file_actions_t* fa, int fd, int target) {
  if (fd < 0) return posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
  return posix_spawn_file_actions_adddup2(fa, fd, target);
}

}  // namespace

// Exit code 0 alone is a success: code 3 becomes "exit status 3", and death by a signal is an
// error too.
Error processEndError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Error::make(fmt::format("exit status {}", code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(status));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return Error::make(std::move(text));
  }
  return Error::make(fmt::format("unknown wait status {:#x}", status));
}

Result<std::shared_ptr<Process>> Process::start(const SpawnSpec& spec) {
  const std::string failed = fmt::format("fork/exec {}: ", spec.path);
  if (spec.path.empty()) return Error::make("exec: no command");
  std::vector<std::string> argv{spec.path};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envp = dedupEnv(spec.env);
  for (const auto* list : {&argv, &envp}) {
    for (const auto& s : *list) {
      if (hasNul(s)) return Error::make(failed + "invalid argument");
    }
  }
  if (hasNul(spec.dir)) return Error::make(failed + "invalid argument");

  FileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  // The child carries out these actions in the order they are added. The outputs must be
  // duplicated before the higher descriptors are closed, or their sources would be gone.
  int rc = posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = addOutput(fa, spec.stdoutFd, STDOUT_FILENO);
  if (rc == 0) rc = addOutput(fa, spec.stderrFd, STDERR_FILENO);
    // Other threads may open descriptors without O_CLOEXEC at any moment: close
    // everything above the standard three in the child itself.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
#endif
  if (rc == 0 && !spec.dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(fa, spec.dir.c_str());
  }
  if (rc != 0) return Error::make(failed + std::strerror(rc));

  SpawnAttr attrs;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // the same guarantee where closefrom is missing
#endif
  if (spec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 puts the child into a new group whose id is its own pid, the number signalGroup()
    // relies on.
    posix_spawnattr_setpgroup(&attrs.attr, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the signal mask of the calling thread; the empty set lets it start with
  // nothing blocked.
  posix_spawnattr_setsigmask(&attrs.attr, &none);
  // We ignore SIGPIPE; an ignored signal would stay ignored across exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attrs.attr, &defaults);
  posix_spawnattr_setflags(&attrs.attr, flags);

  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(envp);
  pid_t pid = -1;
  // A bare name such as "tool" is looked up in PATH, while "bin/tool" is taken as a path.
  const bool search = spec.path.find('/') == std::string::npos;
  rc = search ? posix_spawnp(&pid, spec.path.c_str(), fa, &attrs.attr, cArgv.data(), cEnv.data())
              : posix_spawn(&pid, spec.path.c_str(), fa, &attrs.attr, cArgv.data(), cEnv.data());
  // The spawn functions return the error number instead of setting errno.
  if (rc != 0) return Error::make(failed + std::strerror(rc));
  return std::shared_ptr<Process>(new Process(pid));
}

// Blocks without the lock while the child runs, so that other threads can signal it, and takes the
// lock only to reap it.
Error Process::wait() {
  // Wait without reaping first: until we mark the child reaped under the
  // lock, its pid (and group id) cannot be reused, so signals stay safe.
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    break;  // reaped elsewhere or not our child: the waitpid below reports it
  }
  std::lock_guard<std::mutex> lock(mu_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid failed, since the pid can then no longer be relied on to be our child.
  reaped_ = true;
  if (r < 0) return Error::make(fmt::format("wait: {}", std::strerror(errno)));
  return processEndError(status);
}

Error Process::send(pid_t target, int sig) {
  // wait() reaps under the same lock, so the child cannot be reaped between the check and the
  // kill.
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return Error::make("process already finished");
  if (::kill(target, sig) != 0) return Error::make(std::strerror(errno));
  return {};
}

Error Process::signal(int sig) { return send(pid_, sig); }
// A negative target means a process group: pid 1234 becomes -1234. That group is the child's own
// only if it was started with newProcessGroup.
Error Process::signalGroup(int sig) { return send(-pid_, sig); }

}  // namespace orvod
