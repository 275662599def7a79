// A program run on a pseudo-terminal, as a person at a terminal runs it: its
// standard input, output and error are the terminal, and a Ctrl-C typed there
// reaches its process group as SIGINT.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace orvod::test {

class PtyProcess {
 public:
  // `env` as for ChildProcess: "NAME=value" sets, "NAME" removes.
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& entry : env) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos) {
        vars.erase(entry);
      } else {
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<std::string> args = argv;
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
  }

  ~PtyProcess() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Types `text` at the terminal ("\x03" is Ctrl-C).
  void type(const std::string& text) {
    [[maybe_unused]] ssize_t n = ::write(master_, text.data(), text.size());
  }

  // Reads output until `done(output so far)` holds, the terminal closes or
  // `timeout` passes; true when `done` held.
  bool readUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(output_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return false;
      pollfd p{master_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;  // EIO: the program and everything holding the terminal ended
        continue;
      }
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the terminal closes, then the exit status.
  std::optional<ExitStatus> finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    readUntil([](const std::string&) { return false; }, timeout);
    return wait(std::chrono::seconds(10));
  }

  const std::string& output() const { return output_; }

 private:
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = ExitStatus{WIFEXITED(st), WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st)};
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  std::string output_;
  std::optional<ExitStatus> status_;
};

}  // namespace orvod::test
