// How install and launch progress is shown: live bars on a terminal, or one
// plain line per finished stage when the output goes to a pipe or a file.
// Views are used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::cli {

// One "progress" payload of the daemon.
struct Progress {
  std::string stage;
  std::string message;
  std::optional<std::int64_t> percent;
  std::optional<std::int64_t> downloaded;
  std::optional<std::int64_t> total;
};

// What is known about the stage in progress: its last numbers and message,
// when it began, and a transfer rate over the last few byte reports.
class StageState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StageState(std::string stage, Clock::time_point now = Clock::now());
  void update(const Progress& p, Clock::time_point now = Clock::now());
  // Whether `p`, of another stage, reports on this stage's work: the bytes
  // of an engine or module archive arrive as "downloading-content", and the
  // stream read while the content is installed as "processing-content".
  bool absorbs(const Progress& p) const;

  const std::string& stage() const { return stage_; }
  const std::string& message() const { return message_; }
  std::optional<std::int64_t> percent() const;  // given, or derived from the counts
  std::optional<std::int64_t> downloaded() const { return downloaded_; }
  std::optional<std::int64_t> total() const { return total_; }
  // The stage's counts are bytes (downloads and the stream read), not items.
  bool countsBytes() const;
  // The bytes a stage that ended well handled: its total when known (byte
  // reports come at most once a second, so the last one is short), else the
  // last count; nothing for stages that count items or report no bytes.
  std::optional<std::uint64_t> finishedBytes() const;
  double elapsed(Clock::time_point now = Clock::now()) const;
  // Bytes per second over the recent reports; nothing until two reports.
  std::optional<double> rate() const;
  // Seconds left at the current rate; nothing when unknown.
  std::optional<double> secondsLeft() const;

 private:
  std::string stage_;
  std::string message_;
  std::optional<std::int64_t> percent_, downloaded_, total_;
  Clock::time_point started_;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // A progress payload; a new stage name ends the stage before it.
  virtual void update(const Progress& p) = 0;
  // Called a few times a second so that a live view can advance its clock.
  virtual void tick() {}
  // Ends the stage in progress, if any: done (`ok`) or stopped where it was.
  virtual void finishStage(bool ok) = 0;
  // A line of its own, printed above any live line.
  virtual void note(std::string_view line) = 0;
};

// Live bars with control sequences, written to the terminal `fd`.
std::unique_ptr<ProgressView> makeTerminalView(int fd);
// Plain lines without control sequences: one per finished stage.
std::unique_ptr<ProgressView> makePlainView(int fd);

// Writes all of `text` to `fd`, retrying short writes.
void writeText(int fd, std::string_view text);

}  // namespace orvo::cli
