// The quiet view for pipes and files: nothing while a stage runs, then one
// line when it ends, with what it handled and how long it took.
#include <fmt/core.h>

#include "orvo/progress_view.h"
#include "orvo/text_format.h"

namespace orvo::cli {
namespace {

class PlainView final : public ProgressView {
 public:
  explicit PlainView(int fd) : fd_(fd) {}
  ~PlainView() override { finishStage(false); }

  void update(const Progress& p) override {
    if (stage_ && stage_->stage() != p.stage && !stage_->absorbs(p)) finishStage(true);
    if (!stage_) stage_.emplace(p.stage);
    stage_->update(p);
  }

  void finishStage(bool ok) override {
    if (!stage_) return;
    const StageState& s = *stage_;
    std::string line = s.stage() + ":";
    if (!s.message().empty()) line += " " + s.message() + ",";
    if (ok) {
      if (auto bytes = s.finishedBytes()) line += " " + formatBytes(*bytes);
    }
    line += ok ? " done in " + formatSeconds(s.elapsed())
               : " stopped after " + formatSeconds(s.elapsed());
    writeText(fd_, line + "\n");
    stage_.reset();
  }

  void note(std::string_view line) override { writeText(fd_, std::string(line) + "\n"); }

 private:
  int fd_;
  std::optional<StageState> stage_;
};

}  // namespace

std::unique_ptr<ProgressView> makePlainView(int fd) { return std::make_unique<PlainView>(fd); }

}  // namespace orvo::cli
