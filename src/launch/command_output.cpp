/*
 * Runs a program to its end and collects what it writes through a single pipe. The order of steps
 * carries the result: start the child, close our write end, read until end of file, then wait for
 * the exit. Waiting before reading could hang, since a child that fills the pipe blocks until
 * someone reads it.
 */
#include "launch/command_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/posix_file.h"
#include "sys/process.h"

namespace orvod::launch {
namespace {

// A pipe whose ends are not inherited by anything we start later.
Error makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Error::make(std::string("pipe: ") + std::strerror(errno));
#else
  if (::pipe(fds) != 0) return Error::make(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  // From here the descriptors belong to the UniqueFd objects, so the caller's early returns close
  // them.
  readEnd = UniqueFd(fds[0]);
  writeEnd = UniqueFd(fds[1]);
  return {};
}

}  // namespace

CommandOutput runCombinedOutput(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env) {
  CommandOutput result;
  UniqueFd readEnd, writeEnd;
  if (Error err = makePipe(readEnd, writeEnd); !err.ok()) {
    result.error = err;
    return result;
  }
  // The same write end is passed twice, so both of the child's output streams land in one buffer.
  SpawnSpec spec{program, args, "", env, writeEnd.get(), writeEnd.get(), false};
  auto proc = Process::start(spec);
  writeEnd.reset();  // only the child holds the write end now: EOF comes when it is done
  if (!proc.ok()) {
    result.error = proc.error();
    return result;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      // The count is passed on because read does not terminate the buffer and the output may
      // contain zero bytes.
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal that interrupts the read is no end of output, so the read is repeated.
      continue;
    } else {
      break;
    }
  }
  // Output gathered so far stays in the result even when wait reports an error, so a caller can
  // get both.
  result.error = (*proc)->wait();
  return result;
}

}  // namespace orvod::launch
