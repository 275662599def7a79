// The single writer of standard output. Every message is one line written
// and flushed under the output lock, so lines of different tasks never mix.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/progress.h"

namespace orvod {

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // Writes `line` plus "\n" in one locked write; returns the write error.
  Error writeLine(std::string_view line);

  // The three writers of the protocol. Failures of responses and progress
  // lines are dropped; events (fetch requests) report theirs to the caller.
  void writeResponse(std::string_view encodedResponse) { (void)writeLine(encodedResponse); }
  void writeProgress(const ProgressPayload& payload);
  Error writeEvent(const nlohmann::ordered_json& event);

 private:
  int fd_;
  std::mutex mu_;  // the output lock
};

}  // namespace orvod
