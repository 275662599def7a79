/*
 * Derives a target from the hard descriptor limit and writes it back as the soft one, reporting
 * failures with the errno text.
 */
#include "sys/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace orvod {

Result<long long> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(ErrorKind::Io, std::string("getrlimit: ") + std::strerror(errno));
  }
  rlim_t want = limit.rlim_max;
#if defined(__APPLE__) && defined(OPEN_MAX)
  if (want == RLIM_INFINITY || want > static_cast<rlim_t>(OPEN_MAX)) {
    want = static_cast<rlim_t>(OPEN_MAX);
  }
#endif
  // A soft limit that is unlimited or already at the target stays as it is, so this never lowers
  // it.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
    limit.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return Error(ErrorKind::Io, std::string("setrlimit: ") + std::strerror(errno));
    }
  }
  return static_cast<long long>(limit.rlim_cur);
}

}  // namespace orvod
