/*
 * Checks how LineReader cuts a byte stream into lines and why it stops. Each case sends a string
 * through a real pipe: a writer thread feeds one end while the reader drains the other, and the
 * lines are compared together with the stop reason.
 */
#include "bridge/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace orvod {
namespace {

// Feeds `input` through a pipe and collects what the reader yields.
struct ReadAll {
  std::vector<std::string> lines;
  LineReader::Stop stop;
};

ReadAll readAll(const std::string& input, size_t maxLine = LineReader::kMaxLine) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A pipe holds a limited amount, so writing a long input from the reading thread would block
  // before anything was read.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fds[1], input.data() + off, std::min<size_t>(input.size() - off, 7000));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the write end is what lets the reader see end of input; left open, next() would wait
    // forever.
    close(fds[1]);
  });
  LineReader reader(fds[0], maxLine);
  ReadAll out;
  while (auto line = reader.next()) out.lines.push_back(*line);
  out.stop = reader.stop();
  // Joined before the read end closes, so the writer cannot hit a pipe without a reader and be
  // ended by SIGPIPE.
  writer.join();
  close(fds[0]);
  return out;
}

TEST(LineReader, SplitsLinesDropsCarriageReturnKeepsLastLine) {
  // Just one carriage return goes with the newline: "three\r\r\n" yields "three\r".
  auto r = readAll("one\r\ntwo\n\nthree\r\r\nlast");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two", "", "three\r", "last"}));
  EXPECT_EQ(r.stop, LineReader::Stop::EndOfInput);
}

TEST(LineReader, EmptyInputAndTrailingNewline) {
  EXPECT_TRUE(readAll("").lines.empty());
  EXPECT_EQ(readAll("a\n").lines, std::vector<std::string>{"a"});
}

TEST(LineReader, LongLinesUpToTheLimitPassLongerOnesStop) {
  const size_t max = LineReader::kMaxLine;
  std::string atLimit(max, 'x');
  auto ok = readAll(atLimit + "\nnext\n");
  ASSERT_EQ(ok.lines.size(), 2u);
  EXPECT_EQ(ok.lines[0].size(), max);
  EXPECT_EQ(ok.lines[1], "next");

  auto tooLong = readAll("first\n" + std::string(max + 1, 'y') + "\nnever\n");
  EXPECT_EQ(tooLong.lines, std::vector<std::string>{"first"});
  EXPECT_EQ(tooLong.stop, LineReader::Stop::LineTooLong);

  // The limit holds even when no newline ever comes, and the partial line is not handed out.
  auto unterminated = readAll(std::string(max + 1, 'z'));
  EXPECT_TRUE(unterminated.lines.empty());
  EXPECT_EQ(unterminated.stop, LineReader::Stop::LineTooLong);
}

}  // namespace
}  // namespace orvod
