// A child process driven through pipes: the test writes its standard input
// and reads its standard output line by line; standard error goes to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvod::test {

struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit code, or the signal number
};

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the current environment plus `env` entries
  // ("NAME=value", overriding same-named ones; "NAME" alone removes NAME).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `data` to the child's standard input; false once it is closed.
  bool write(std::string_view data);
  void closeStdin();

  // The next line of standard output without its "\n", or nothing on end of
  // output or when `timeout` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything until end of output (or `timeout`), split into lines.
  std::vector<std::string> readAllLines(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits for the child to end; nothing when `timeout` passes first.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill();

  pid_t pid() const { return pid_; }
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string stderrPath_;
  std::string pending_;  // stdout bytes read but not yet returned
  bool stdoutEof_ = false;
  std::optional<ExitStatus> status_;
};

// The daemon under test.
std::string orvodBinary();

}  // namespace orvod::test
