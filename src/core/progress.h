// A progress event as the operations emit it; the bridge writes each one as a
// "progress" line. Absent numbers are omitted from the line, so "percent 0"
// and "no percent" differ.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvod {

struct ProgressPayload {
  std::string stage;
  std::optional<int> percent;
  std::string message;  // omitted when empty
  std::optional<std::int64_t> downloaded;
  std::optional<std::int64_t> total;
};

using ProgressFn = std::function<void(const ProgressPayload&)>;

}  // namespace orvod
