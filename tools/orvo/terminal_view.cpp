// The live view: one line redrawn in place ("\r" and erase to the end of the
// line) for the stage in progress, and a line that stays for each finished
// stage. Lines are cut to the terminal's width so that they never wrap.
#include <sys/ioctl.h>

#include <algorithm>

#include <fmt/core.h>

#include "orvo/progress_view.h"
#include "orvo/text_format.h"

namespace orvo::cli {
namespace {

constexpr std::size_t kBarWidth = 24;
constexpr std::string_view kEraseLine = "\x1b[K";

// Rounds down, so the bar fills up only at 100: 50 percent gives 12 of the 24 cells and 99 gives
// 23.
std::string bar(std::int64_t percent) {
  const auto p = std::clamp<std::int64_t>(percent, 0, 100);
  const auto filled = static_cast<std::size_t>(p) * kBarWidth / 100;
  std::string out = "[";
  for (std::size_t i = 0; i < kBarWidth; ++i) out += i < filled ? "█" : "░";
  return out + "]";
}

std::string counts(const StageState& s) {
  // An empty result makes draw() show the elapsed time instead.
  if (!s.downloaded()) return "";
  if (s.countsBytes()) {
    std::string text = formatBytes(static_cast<std::uint64_t>(*s.downloaded()));
    if (s.total() && *s.total() > 0) {
      text += " / " + formatBytes(static_cast<std::uint64_t>(*s.total()));
    }
    if (auto r = s.rate()) text += "  " + formatBytes(static_cast<std::uint64_t>(*r)) + "/s";
    if (auto left = s.secondsLeft()) text += "  " + formatClock(*left, true) + " left";
    return text;
  }
  if (s.total() && *s.total() > 0) return fmt::format("{}/{}", *s.downloaded(), *s.total());
  return fmt::format("{}", *s.downloaded());
}

// Holds at most one live stage. stage_ is empty before the first update and after each
// finishStage(), and drawing or ticking then does nothing.
class TerminalView final : public ProgressView {
 public:
  explicit TerminalView(int fd) : fd_(fd) {}
  // A stage still open when the view goes away gets a "stopped after" line; one already finished
  // prints nothing more.
  ~TerminalView() override { finishStage(false); }

  void update(const Progress& p) override {
    // A line for a different stage implies that the current one succeeded, so its lasting line
    // must be printed before stage_ is replaced. An absorbed line only updates the figures, and
    // the first stage's name stays on screen.
    if (stage_ && stage_->stage() != p.stage && !stage_->absorbs(p)) finishStage(true);
    if (!stage_) stage_.emplace(p.stage);
    stage_->update(p);
    draw();
  }

  void tick() override {
    if (!stage_) return;
    ++spin_;
    draw();
  }

  void finishStage(bool ok) override {
    if (!stage_) return;
    const StageState& s = *stage_;
    std::string line = std::string(ok ? "✓ " : "✗ ") + s.stage();
    if (!s.message().empty()) line += "  " + s.message();
    if (ok) {
      if (auto bytes = s.finishedBytes()) line += "  " + formatBytes(*bytes);
    }
    line += ok ? "  " + formatSeconds(s.elapsed()) : "  stopped after " + formatSeconds(s.elapsed());
    // The erase code follows the text, clearing what a longer earlier line left behind, and is
    // added after the cut so that its bytes don't count as width.
    writeText(fd_, "\r" + truncateToWidth(line, columns()) + std::string(kEraseLine) + "\n");
    stage_.reset();
  }

  void note(std::string_view line) override {
    // Replaces the live line with the note, then draws the live line again below it. Unlike the
    // other lines, a note is not cut to the width.
    writeText(fd_, "\r" + std::string(kEraseLine) + std::string(line) + "\n");
    draw();
  }

 private:
  std::size_t columns() const {
    winsize ws{};
    // Falls back to 80 columns when the descriptor is not a terminal or reports no width.
    const std::size_t cols = ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    return cols > 1 ? cols - 1 : cols;  // the last column would wrap on some terminals
  }

  void draw() {
    if (!stage_) return;
    const StageState& s = *stage_;
    static constexpr std::string_view kSpinner = "|/-\\";
    std::string line = fmt::format("{} {}  ", kSpinner[spin_ % kSpinner.size()], s.stage());
    if (auto pct = s.percent()) {
      // Padding to three digits keeps the text after the percent from shifting as it grows.
      line += fmt::format("{} {:>3}%  ", bar(*pct), std::clamp<std::int64_t>(*pct, 0, 100));
    }
    const std::string numbers = counts(s);
    line += numbers.empty() ? formatClock(s.elapsed(), false) : numbers;
    if (!s.message().empty()) line += "  " + s.message();
    // No newline, so the next draw starts over on the same line.
    writeText(fd_, "\r" + truncateToWidth(line, columns()) + std::string(kEraseLine));
  }

  int fd_;
  std::optional<StageState> stage_;
  std::size_t spin_ = 0;
};

}  // namespace

std::unique_ptr<ProgressView> makeTerminalView(int fd) { return std::make_unique<TerminalView>(fd); }

}  // namespace orvo::cli
