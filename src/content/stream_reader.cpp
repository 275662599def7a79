#include "content/stream_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace orvod {
namespace {

constexpr std::size_t kReadChunk = 32 * 1024;

}  // namespace

Result<FileSource> FileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path.string(), errno);
  return FileSource(UniqueFd(fd), path.string());
}

Result<std::size_t> FileSource::read(char* dst, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), dst, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return errnoError("read", path_, errno);
  }
}

Result<std::span<const std::uint8_t>> streamReader::ReadExact(std::size_t n) {
  // Drop what the previous call handed out; the rest is at most one chunk.
  if (used_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
  }
  while (buf_.size() < n) {
    const std::size_t have = buf_.size();
    buf_.resize(have + kReadChunk);
    auto got = r_.read(reinterpret_cast<char*>(buf_.data() + have), kReadChunk);
    buf_.resize(have + (got ? *got : 0));
    if (!got) return got.error();
    if (*got == 0) return errEof();
    total_ += static_cast<std::int64_t>(*got);
    if (onBytes_) onBytes_(total_);
  }
  used_ = n;
  return std::span<const std::uint8_t>(buf_.data(), n);
}

Error streamReader::ReadExactInto(std::size_t n, std::vector<std::uint8_t>& out) {
  if (used_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
  }
  // Whole chunks go straight into `out`; the source sees the same reads as
  // ReadExact would make, so byte counts and progress are the same too.
  out.resize(n);
  std::size_t have = std::min(buf_.size(), n);
  if (have > 0) std::memcpy(out.data(), buf_.data(), have);
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(have));
  while (n - have >= kReadChunk) {
    auto got = r_.read(reinterpret_cast<char*>(out.data() + have), kReadChunk);
    if (!got) return got.error();
    if (*got == 0) return errEof();
    have += *got;
    total_ += static_cast<std::int64_t>(*got);
    if (onBytes_) onBytes_(total_);
  }
  if (have < n) {
    auto rest = ReadExact(n - have);
    if (!rest) return rest.error();
    if (!rest->empty()) std::memcpy(out.data() + have, rest->data(), rest->size());
  }
  return {};
}

Result<std::uint32_t> streamReader::ReadUint32() {
  auto b = ReadExact(4);
  if (!b) return b.error();
  const auto& v = *b;
  return static_cast<std::uint32_t>(v[0]) | static_cast<std::uint32_t>(v[1]) << 8 |
         static_cast<std::uint32_t>(v[2]) << 16 | static_cast<std::uint32_t>(v[3]) << 24;
}

}  // namespace orvod
