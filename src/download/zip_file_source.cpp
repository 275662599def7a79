/*
 * Implements a libzip source as a callback over a file descriptor. libzip sends commands to
 * BufferedFile, which keeps a logical position and one buffered window of the file; seeks move
 * just the position, and reads are served from the window or by pread. The object belongs to the
 * libzip source once that exists and deletes itself on the free command, which also closes the
 * descriptor.
 */
#include "download/zip_file_source.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace orvod {
namespace {

constexpr std::size_t kBuffer = 512u << 10;

class BufferedFile {
 public:
  BufferedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) { zip_error_init(&error_); }
  ~BufferedFile() {
    ::close(fd_);
    zip_error_fini(&error_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // libzip passes back the pointer given at creation, so it must be a BufferedFile.
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<BufferedFile*>(self)->handle(data, len, cmd);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // Opening again rewinds the position but keeps the window, whose bytes are tied to file
        // offsets and not to the position.
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        // The destructor closes the descriptor, and no member may be touched after this line.
        delete this;
        return 0;
      case ZIP_SOURCE_SEEK: {
        // libzip works out the target from the start, current position or end and rejects one
        // outside the file, recording the reason in error_. The position is then left as it was.
        const zip_int64_t to = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
        if (to < 0) return -1;
        pos_ = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Up to `len` bytes at the position; 0 at the end of the file.
  zip_int64_t read(char* dst, zip_uint64_t len) {
    // Limits the request to what is left: at position 900 of 1000, a request for 4096 becomes 100.
    // The inner minimum keeps the unsigned subtraction from wrapping.
    len = std::min<zip_uint64_t>(len, size_ - std::min(pos_, size_));
    std::size_t done = 0;
    while (done < len) {
      const std::uint64_t at = pos_ + done;
      // The first small read, say 4096 bytes at 0, misses the empty window, loads up to 524,288
      // bytes and comes round again to copy its part. If the window was filled, the next 127 such
      // reads in sequence need no system call.
      if (at >= bufStart_ && at < bufStart_ + bufLen_) {
        const std::size_t n = std::min<std::uint64_t>(len - done, bufStart_ + bufLen_ - at);
        std::memcpy(dst + done, buf_.get() + (at - bufStart_), n);
        done += n;
        continue;
      }
      // A remainder of at least a full buffer goes straight to the caller, which saves a copy. The
      // window stays valid, as its memory is not touched.
      const bool direct = len - done >= kBuffer;
      char* into = direct ? dst + done : buffer();
      const std::size_t want = direct ? len - done : kBuffer;
      const ssize_t got = ::pread(fd_, into, want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        zip_error_set(&error_, ZIP_ER_READ, errno);
        // The position has not moved yet, so a failed read does not advance it, even if part of
        // the data was already copied.
        return -1;
      }
      if (got == 0) break;  // the file got shorter than it was
      if (direct) {
        done += static_cast<std::size_t>(got);
      } else {
        // Records what pread really returned, which may be less than asked; the loop then copies
        // from it and loads again if more is needed.
        bufStart_ = at;
        bufLen_ = static_cast<std::size_t>(got);
      }
    }
    pos_ += done;
    return static_cast<zip_int64_t>(done);
  }

  // Allocates at the first small read, so a source that serves just large reads never needs the
  // memory.
  char* buffer() {
    if (!buf_) buf_ = std::make_unique<char[]>(kBuffer);
    return buf_.get();
  }

  const int fd_;
  const std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::unique_ptr<char[]> buf_;
  std::uint64_t bufStart_ = 0;
  std::size_t bufLen_ = 0;
  zip_error_t error_;
};

}  // namespace

zip_source_t* bufferedFileSource(int fd, zip_error_t* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    zip_error_set(error, ZIP_ER_READ, errno);
    ::close(fd);
    return nullptr;
  }
  auto* file = new BufferedFile(fd, static_cast<std::uint64_t>(st.st_size));
  zip_source_t* source = zip_source_function_create(&BufferedFile::callback, file, error);
  // Without a source there will be no free command, so the object is deleted here, which closes
  // the descriptor.
  if (source == nullptr) delete file;
  return source;
}

}  // namespace orvod
