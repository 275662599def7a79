// Reads request lines from a file descriptor: lines end at "\n", a "\r"
// right before it is dropped, and a last line without "\n" still counts.
// A line longer than the limit ends the input like end of file does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace orvod {

class LineReader {
 public:
  enum class Stop { None, EndOfInput, ReadError, LineTooLong };

  static constexpr size_t kInitialBuffer = 64 * 1024;
  static constexpr size_t kMaxLine = 1024 * 1024;

  explicit LineReader(int fd, size_t maxLine = kMaxLine);

  // The next line, or nothing once input is over; stop() then says why.
  std::optional<std::string> next();
  Stop stop() const { return stop_; }

 private:
  int fd_;
  size_t maxLine_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the current line in buf_
  size_t scanned_ = 0;  // bytes from start_ already searched for "\n"
  bool eof_ = false;
  Stop stop_ = Stop::None;
};

}  // namespace orvod
