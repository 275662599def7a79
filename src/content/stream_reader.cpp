#include "content/stream_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace orvod {
namespace {

constexpr std::size_t kReadChunk = 32 * 1024;
// How much a consumed file gives back at a time.
constexpr std::uint64_t kReleaseStep = 32u << 20;

}  // namespace

Result<FileSource> FileSource::open(const std::filesystem::path& path, bool consume) {
  const int raw = ::open(path.c_str(), (consume ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return errnoError("open", path.string(), errno);
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat", path.string(), errno);
  return FileSource(std::move(fd), path.string(), static_cast<std::uint64_t>(st.st_size), consume);
}

Result<std::size_t> FileSource::read(char* dst, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), dst, n);
    if (got >= 0) {
      read_ += static_cast<std::uint64_t>(got);
      if (consume_ && read_ - released_ >= kReleaseStep) release();
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) return errnoError("read", path_, errno);
  }
}

// Punches out what has been read, in whole steps. Where the file system
// cannot, the file simply stays whole until it is removed.
void FileSource::release() {
#ifdef FALLOC_FL_PUNCH_HOLE
  const std::uint64_t upTo = read_ / kReleaseStep * kReleaseStep;
  if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(released_), static_cast<off_t>(upTo - released_)) == 0) {
    released_ = upTo;
    return;
  }
#endif
  consume_ = false;
}

std::optional<std::uint64_t> FileSource::remaining() const {
  return read_ < size_ ? size_ - read_ : 0;
}

// Drops what the previous call handed out; the rest is at most one chunk.
void StreamReader::dropUsed() {
  consume(used_);
  used_ = 0;
}

void StreamReader::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == buf_.size()) {
    buf_.clear();
    begin_ = 0;
  }
}

Result<std::span<const std::uint8_t>> StreamReader::readExact(std::size_t n) {
  dropUsed();
  if (buffered() < n && begin_ > 0) {
    // Only the few bytes not handed out yet move to the front, and only
    // when more must be read behind them.
    std::memmove(buf_.data(), buf_.data() + begin_, buffered());
    buf_.resize(buffered());
    begin_ = 0;
  }
  while (buffered() < n) {
    const std::size_t have = buf_.size();
    buf_.resize(have + kReadChunk);
    auto got = r_.read(reinterpret_cast<char*>(buf_.data() + have), kReadChunk);
    buf_.resize(have + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) return errEof();
    total_ += static_cast<std::int64_t>(*got);
    if (onBytes_) onBytes_(total_);
  }
  used_ = n;
  return std::span<const std::uint8_t>(buf_.data() + begin_, n);
}

Error StreamReader::readExactInto(std::size_t n, Bytes& out) {
  dropUsed();
  const auto left = r_.remaining();
  if (left && n > buffered() + *left) return errEof();
  // Whole chunks go straight into `out`; the source sees the same reads as
  // ReadExact would make, so byte counts and progress are the same too.
  // Without a known size, `out` grows as the chunks arrive.
  std::size_t have = std::min(buffered(), n);
  out.resize(left ? n : have);
  if (have > 0) std::memcpy(out.data(), buf_.data() + begin_, have);
  consume(have);
  while (n - have >= kReadChunk) {
    if (out.size() < have + kReadChunk) out.resize(have + kReadChunk);
    auto got = r_.read(reinterpret_cast<char*>(out.data() + have), kReadChunk);
    if (!got.ok()) return got.error();
    if (*got == 0) return errEof();
    have += *got;
    total_ += static_cast<std::int64_t>(*got);
    if (onBytes_) onBytes_(total_);
  }
  if (have < n) {
    auto rest = readExact(n - have);
    if (!rest.ok()) return rest.error();
    out.resize(n);
    if (!rest->empty()) std::memcpy(out.data() + have, rest->data(), rest->size());
  }
  out.resize(n);
  return {};
}

Result<std::uint32_t> StreamReader::readUint32() {
  auto b = readExact(4);
  if (!b.ok()) return b.error();
  const auto& v = *b;
  return static_cast<std::uint32_t>(v[0]) | static_cast<std::uint32_t>(v[1]) << 8 |
         static_cast<std::uint32_t>(v[2]) << 16 | static_cast<std::uint32_t>(v[3]) << 24;
}

std::optional<std::uint64_t> StreamReader::remaining() const {
  const auto left = r_.remaining();
  if (!left) return std::nullopt;
  return *left + (buffered() - used_);
}

Result<std::size_t> StreamReader::readSome(char* dst, std::size_t n) {
  dropUsed();
  if (buffered() > 0) {
    const std::size_t have = std::min(n, buffered());
    std::memcpy(dst, buf_.data() + begin_, have);
    consume(have);
    return have;
  }
  auto got = r_.read(dst, std::min(n, kReadChunk));
  if (!got.ok()) return got.error();
  if (*got > 0) {
    total_ += static_cast<std::int64_t>(*got);
    if (onBytes_) onBytes_(total_);
  }
  return *got;
}

Result<std::size_t> StreamSpan::read(char* dst, std::size_t n) {
  if (left_ == 0 || n == 0) return std::size_t{0};
  auto got = reader_.readSome(dst, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
  if (!got.ok()) return got.error();
  if (*got == 0) return errEof();
  left_ -= *got;
  return *got;
}

}  // namespace orvod
