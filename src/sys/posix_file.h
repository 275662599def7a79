// Small POSIX file helpers shared by the archive extractors and the file
// digest: an owning descriptor and errno-based error values.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace orvod {

// Owns one file descriptor and closes it on destruction (errors ignored there;
// call close() where a failed close must be reported).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now; the errno of a failed close, 0 on success.
  int close();

 private:
  int fd_ = -1;
};

// "<op> <path>: <strerror(err)>"; NotFound for ENOENT, DiskFull for ENOSPC and
// EDQUOT, Io otherwise.
Error errnoError(std::string_view op, std::string_view path, int err);

// Writes all `size` bytes, retrying short writes and EINTR.
Error writeAll(int fd, const void* data, std::size_t size, std::string_view path);

// Closes `fd`, reporting a failed close as a write error on `path`.
Error closeFile(UniqueFd& fd, std::string_view path);

}  // namespace orvod
