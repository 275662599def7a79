/*
 * Keeps the figures of one stage and derives from them its percent, rate, time left and final
 * size. update() merges each progress line, and a figure missing from the line keeps its last
 * value. The view asks absorbs() first, to learn whether a line naming another stage belongs to
 * this one.
 */
#include <unistd.h>

#include <cerrno>

#include "orvo/progress_view.h"

namespace orvo::cli {
namespace {

// Rates are taken over this window; the daemon reports bytes about once a second.
constexpr auto kRateWindow = std::chrono::seconds(5);

}  // namespace

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write continues with the remainder; an error drops the rest without a report.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

StageState::StageState(std::string stage, Clock::time_point now)
    : stage_(std::move(stage)), started_(now) {}

bool StageState::absorbs(const Progress& p) const {
  // A message marks a stage of its own, so such a line is not absorbed.
  if (!p.message.empty() || p.stage == stage_) return false;
  if (p.stage == "downloading-content") {
    return stage_ == "downloading-engine" || stage_ == "downloading-modules";
  }
  return p.stage == "processing-content" && stage_ == "installing-content";
}

void StageState::update(const Progress& p, Clock::time_point now) {
  if (!p.message.empty()) message_ = p.message;
  // The installing stage's percent counts records; the stream's is its own.
  if (p.percent && (p.stage == stage_ || stage_ != "installing-content")) percent_ = p.percent;
  if (p.total) total_ = p.total;
  if (p.downloaded) {
    downloaded_ = p.downloaded;
    // Pruning looks at the second sample, so the front one stays until its successor is over 5 s
    // old. With samples at 0 to 7 s, the one at 0 goes and the rate spans 1 to 7 s.
    samples_.emplace_back(now, *p.downloaded);
    while (samples_.size() > 2 && now - samples_[1].first > kRateWindow) samples_.pop_front();
  }
}

std::optional<std::int64_t> StageState::percent() const {
  if (percent_) return percent_;
  if (downloaded_ && total_ && *total_ > 0) return *downloaded_ * 100 / *total_;
  return std::nullopt;
}

bool StageState::countsBytes() const {
  return stage_.rfind("downloading-", 0) == 0 || stage_ == "processing-content" ||
         stage_ == "installing-content";
}

std::optional<std::uint64_t> StageState::finishedBytes() const {
  if (!countsBytes() || !downloaded_) return std::nullopt;
  // Prefers the total, as the last count reported may fall short of it.
  const std::int64_t bytes = total_ && *total_ > 0 ? *total_ : *downloaded_;
  if (bytes <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

double StageState::elapsed(Clock::time_point now) const {
  return std::chrono::duration<double>(now - started_).count();
}

std::optional<double> StageState::rate() const {
  if (samples_.size() < 2) return std::nullopt;
  const double seconds =
      std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
  const auto bytes = samples_.back().second - samples_.front().second;
  // A count that went backwards, or samples with no time between them, give no rate.
  if (seconds <= 0 || bytes < 0) return std::nullopt;
  return static_cast<double>(bytes) / seconds;
}

std::optional<double> StageState::secondsLeft() const {
  const auto r = rate();
  if (!r || *r <= 0 || !downloaded_ || !total_ || *total_ <= 0) return std::nullopt;
  return static_cast<double>(*total_ - *downloaded_) / *r;
}

}  // namespace orvo::cli
