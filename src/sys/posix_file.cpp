/*
 * Gives the file code its shared basics: a descriptor that is closed once, errno values mapped to
 * error kinds, and a write that goes on until the buffer is done.
 */
#include "sys/posix_file.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvod {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// release() empties the object before the system call, so the destructor does not close the same
// number again, which another thread may have been given meanwhile.
int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // On Linux the descriptor is released even when close fails, so never retry.
  int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

Error errnoError(std::string_view op, std::string_view path, int err) {
  ErrorKind kind = ErrorKind::Io;
  if (err == ENOENT) kind = ErrorKind::NotFound;
  if (err == ENOSPC || err == EDQUOT) kind = ErrorKind::DiskFull;
  return Error(kind, fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Error writeAll(int fd, const void* data, std::size_t size, std::string_view path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path, errno);
    }
    // If 4 of 10 bytes were taken, the next round starts at the fifth with 6 left.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Error closeFile(UniqueFd& fd, std::string_view path) {
  int err = fd.close();
  if (err != 0) return errnoError("close", path, err);
  return {};
}

}  // namespace orvod
