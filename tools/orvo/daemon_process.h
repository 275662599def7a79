// The daemon as a child process, started the way the launcher's window starts
// it: the binary with one argument (the base directory), requests written to
// its standard input one JSON object per line, answers read from its standard
// output. It runs in a process group of its own, so that a Ctrl-C typed at
// the terminal reaches only this program, which then asks the daemon to
// cancel. Closing its input (or this program ending) ends it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo::cli {

struct DaemonOptions {
  std::string binary;   // path of orvod
  std::string baseDir;  // its one argument; empty: its default
  // "NAME=value" entries added to (or replacing in) this program's environment.
  std::vector<std::string> env;
};

class DaemonProcess {
 public:
  // Starts the daemon; nothing, with `error` set, when it cannot be started.
  static std::optional<DaemonProcess> start(const DaemonOptions& options, std::string& error);

  DaemonProcess(DaemonProcess&& other) noexcept;
  DaemonProcess& operator=(DaemonProcess&&) = delete;
  DaemonProcess(const DaemonProcess&) = delete;
  ~DaemonProcess();  // closes its input and reaps it

  // Writes one line (a line feed is added); false once the daemon is gone.
  bool sendLine(const std::string& line);
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }
  void closeStdout();
  void closeStderr();

  // Closes the daemon's input, which ends it, and waits for it.
  void finish();
  // Closes the pipes without waiting: the daemon sees the end of its input
  // and ends by itself.
  void abandon();

 private:
  DaemonProcess() = default;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

// The daemon binary to run: `explicit` when given; else "orvod" beside this
// program's own executable; else "orvod" from PATH.
std::string findDaemonBinary(const std::string& explicitPath);

}  // namespace orvo::cli
