/*
 * Runs a program as a child for tests, with pipes on its stdin and stdout and its stderr in a
 * temporary file. The constructor starts the process; after that a test writes input, reads lines
 * under a time limit and waits for the exit. Output that arrived but was not yet handed out stays
 * in pending_, and status_ remembers the exit once the child has been reaped. The destructor kills
 * a child that is still running.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvod::test {
namespace {

using Clock = std::chrono::steady_clock;

// Starts from this process's environment and applies the extras in order: "A=1" sets or replaces
// A, a bare "A" removes it. Entries are split at the first equals sign, so "X=a=b" gives X the
// value a=b.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& entry : extra) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      vars.erase(entry);
    } else {
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Clamped to zero because poll takes a negative timeout as "wait forever".
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string orvodBinary() { return ORVOD_BINARY; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own stdin, it would not see end of file after closeStdin. The copies made by dup2
  // below do not have the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // mkostemp writes the real name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/orvod-test-stderr-XXXXXX";
  int errFd = mkostemp(tmpl, O_CLOEXEC);
  if (errFd < 0) throw std::runtime_error("mkostemp failed");
  stderrPath_ = tmpl;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);

  std::vector<std::string> envStrings = mergedEnvironment(env);
  // These hold pointers into envStrings and argvCopy, so neither may change before the spawn. Both
  // lists must end with a null pointer.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  // There is no search through PATH, so the first argument must be the program's path. Errors come
  // back as the return value, not in errno.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held out[1] open, reading stdout would not
  // reach end of file after the child exits.
  close(in[0]);
  close(out[1]);
  close(errFd);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  stdin_ = in[1];
  stdout_ = out[0];
}

ChildProcess::~ChildProcess() {
  kill();
  if (stdin_ >= 0) close(stdin_);
  if (stdout_ >= 0) close(stdout_);
  if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

// A pipe may take only part of the data, so this loops until all of it is written. False means
// that stdin is closed or a write failed, possibly after part of the data went out.
bool ChildProcess::write(std::string_view data) {
  while (!data.empty()) {
    if (stdin_ < 0) return false;
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeStdin() {
  if (stdin_ >= 0) close(stdin_);
  // The -1 makes a second call harmless and later writes return false.
  stdin_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, so they are still delivered after end of file or with a zero
    // timeout. One read may bring several lines, and the rest waits in pending_. A final piece
    // without a newline is not returned.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (stdoutEof_) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    int rc = poll(&p, 1, remainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = read(stdout_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stdoutEof_ = true;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> ChildProcess::readAllLines(std::chrono::milliseconds timeout) {
  // One deadline covers all lines together, so steady output cannot extend the wait. End of file
  // and timeout both end the list.
  auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  while (auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)))) {
    lines.push_back(*line);
  }
  return lines;
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the saved status.
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      s.exited = WIFEXITED(st);
      // The code is the exit code after a normal exit and the signal number otherwise: a child
      // ended by SIGKILL has exited false and code 9.
      s.code = s.exited ? WEXITSTATUS(st) : WTERMSIG(st);
      status_ = s;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    // waitpid has no timeout, so the child is checked every 5 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  // A pid of 0 or -1 would signal a whole group of processes, and a pid that has been reaped may
  // already belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie is left behind.
    wait(std::chrono::seconds(10));
  }
}

std::string ChildProcess::stderrText() const {
  // The file is read afresh on each call, so a call made while the child is running returns what
  // it has written so far.
  std::ifstream in(stderrPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvod::test
