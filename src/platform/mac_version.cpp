#include "platform/mac_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "sys/env_list.h"
#include "sys/posix_file.h"
#include "sys/process.h"

namespace orvod::platform {
namespace {

// Standard output of the command, or nothing when it cannot start or does not
// exit with 0. Standard error goes to the null device so that warnings never
// mix into the version text.
std::optional<std::string> commandOutput(const std::string& program,
                                         const std::vector<std::string>& args) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
#else
  if (::pipe(fds) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnSpec spec;
  spec.path = program;
  spec.args = args;
  spec.env = currentEnviron();
  spec.stdoutFd = writeEnd.get();
  auto proc = Process::start(spec);
  writeEnd.reset();
  if (!proc.ok()) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      // A well-behaved sw_vers prints a few bytes; never hold more than a page.
      if (out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (!(*proc)->wait().ok()) return std::nullopt;
  return out;
}

}  // namespace

bool productVersionIsSonomaOrNewer(std::string_view version) {
  std::string_view text = trimSpace(version);
  std::string_view major = text.substr(0, text.find('.'));
  int value = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || end != major.data() + major.size()) value = 0;
  return value > 13;
}

bool isSonomaOrNewer() {
  auto out = commandOutput("sw_vers", {"-productVersion"});
  return out && productVersionIsSonomaOrNewer(*out);
}

std::string_view platformKey(bool sonomaOrNewer) {
  return sonomaOrNewer ? kSonomaKey : kVenturaKey;
}

std::array<std::string_view, 2> bottleCandidates(bool sonomaOrNewer) {
  if (sonomaOrNewer) return {kSonomaKey, kVenturaKey};
  return {kVenturaKey, kSonomaKey};
}

}  // namespace orvod::platform
