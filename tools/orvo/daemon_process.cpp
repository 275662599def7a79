/*
 * Starts the daemon on three pipes and owns its process id and the parent's pipe ends until they
 * are closed. start() merges the environment, spawns the child and returns the filled object;
 * requests then go out through sendLine(), while the caller reads the two output descriptors. The
 * end comes either through finish(), which closes the pipes and reaps the child, or through
 * abandon(), which closes them and forgets it. In all of this, -1 marks something not held, which
 * makes repeated closing harmless.
 */
#include "orvo/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

extern char** environ;

namespace orvo::cli {
namespace {

// Keyed by name, so each variable appears once and an extra entry replaces an inherited one. The
// split is at the first "=": "A=b=c" gives A the value "b=c". Entries without "=" are dropped.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  auto put = [&vars](const std::string& entry) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const auto& entry : extra) put(entry);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// X_OK alone would also accept a directory that may be searched, hence the test for a regular
// file.
bool isExecutable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string findDaemonBinary(const std::string& explicitPath) {
  // An explicit path is not checked here; a wrong one shows up as the spawn error in start().
  if (!explicitPath.empty()) return explicitPath;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "orvod";
    if (isExecutable(beside)) return beside.string();
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    // Walks PATH without changing it. "/a::/b" gives "/a", an empty entry that is skipped, then
    // "/b"; the last entry has no colon, so the rest becomes empty and the loop ends.
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (!dir.empty() && isExecutable(std::filesystem::path(dir) / "orvod")) {
        return (std::filesystem::path(dir) / "orvod").string();
      }
    }
  }
  return "orvod";
}

std::optional<DaemonProcess> DaemonProcess::start(const DaemonOptions& options,
                                                  std::string& error) {
  // Index 0 is the read end and 1 the write end. With O_CLOEXEC the child loses these descriptors
  // at exec and keeps only the duplicates on 0, 1 and 2, which don't carry the flag. Otherwise it
  // would hold a write end of its own input and never see that input end.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // Its own process group keeps the terminal's SIGINT away from the daemon;
  // default dispositions undo the signals this program ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes set above take effect only when their flags are named here. Group 0 means a new
  // group whose id is the child's own process id.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv = {options.binary};
  if (!options.baseDir.empty()) argv.push_back(options.baseDir);
  std::vector<std::string> envStrings = mergedEnvironment(options.env);
  // These arrays point into the strings of argv and envStrings, so neither vector may change until
  // the spawn has returned. Both arrays must end with a null pointer.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  DaemonProcess daemon;
  const int rc = ::posix_spawn(&daemon.pid_, options.binary.c_str(), &actions, &attr,
                               args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has let go of the child's ends: a write end of stdout or stderr left open here
  // would keep readers from seeing end of file once the daemon exits.
  daemon.stdin_ = in[1];
  daemon.stdout_ = out[0];
  daemon.stderr_ = err[0];
  // posix_spawn() returns the error number itself instead of setting errno. Resetting pid_ keeps
  // the destructor from waiting for a child that doesn't exist; it still closes the pipes.
  if (rc != 0) {
    daemon.pid_ = -1;
    error = "cannot start " + options.binary + ": " + std::strerror(rc);
    return std::nullopt;
  }
  return daemon;
}

// The source is left with -1 everywhere, so its destructor neither closes the descriptors nor
// waits for the child.
DaemonProcess::DaemonProcess(DaemonProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)) {}

DaemonProcess::~DaemonProcess() { finish(); }

bool DaemonProcess::sendLine(const std::string& line) {
  if (stdin_ < 0) return false;
  const std::string owned = line + "\n";
  // A view into the local copy: each pass drops what write() accepted, so short writes continue
  // where they stopped. With SIGPIPE ignored, a vanished reader gives a failed write and false.
  std::string_view data = owned;
  while (!data.empty()) {
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void DaemonProcess::closeStdout() { closeFd(stdout_); }
void DaemonProcess::closeStderr() { closeFd(stderr_); }

void DaemonProcess::abandon() {
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
  // Forgetting the id makes the destructor's finish() skip waitpid().
  pid_ = -1;
}

void DaemonProcess::finish() {
  // Input is closed before the wait because its end is what makes the daemon exit; waiting first
  // could block forever. With the output pipes closed too, the daemon can't hang on a full pipe
  // that nobody reads.
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace orvo::cli
