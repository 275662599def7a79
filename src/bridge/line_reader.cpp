/*
 * Splits a byte stream into lines through one growing buffer. next() hands out a buffered line if
 * there is one and otherwise compacts, reads more and searches again. Once a stop reason is set,
 * later calls return nothing.
 */
#include "bridge/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvod {
namespace {

std::string withoutCR(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

LineReader::LineReader(int fd, size_t maxLine) : fd_(fd), maxLine_(maxLine) {
  buf_.reserve(kInitialBuffer);
}

std::optional<std::string> LineReader::next() {
  if (stop_ != Stop::None) return std::nullopt;
  for (;;) {
    const char* base = buf_.data() + start_;
    size_t avail = buf_.size() - start_;
    // Starts after the bytes already searched, so a long line arriving in many reads is not
    // rescanned from its beginning.
    if (const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_)) {
      size_t len = static_cast<const char*>(nl) - base;
      if (len > maxLine_) break;
      std::string line(base, len);
      start_ += len + 1;
      scanned_ = 0;
      return withoutCR(std::move(line));
    }
    scanned_ = avail;
    // Gives up without waiting for the line feed, which bounds the memory an endless line can
    // take.
    if (avail > maxLine_) break;
    if (eof_) {
      // The stop reason is set even though a last line may still be returned; the next call then
      // ends at the top.
      stop_ = Stop::EndOfInput;
      if (avail == 0) return std::nullopt;
      std::string line(base, avail);
      start_ = buf_.size();
      return withoutCR(std::move(line));
    }
    // Compact before growing, so the buffer holds at most one long line.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t chunk = buf_.capacity() > buf_.size() ? buf_.capacity() - buf_.size() : kInitialBuffer;
    // Avoids tiny reads: with a capacity of 65536 and 62000 bytes held, 3536 are spare, so 65536
    // are asked for and the buffer grows.
    if (chunk < 4096) chunk = kInitialBuffer;
    size_t old = buf_.size();
    buf_.resize(old + chunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, chunk);
    } while (n < 0 && errno == EINTR);
    // Cuts off the part the read did not fill, also after an error or end of file.
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      stop_ = Stop::ReadError;
      return std::nullopt;
    }
    if (n == 0) eof_ = true;
  }
  stop_ = Stop::LineTooLong;
  return std::nullopt;
}

}  // namespace orvod
