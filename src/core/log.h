// Diagnostic log: one "[orvod] ..." line per event on standard error.
// Standard output carries protocol lines only. Never pass a secret here.
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace orvod {

// Writes "[orvod] <text>\n" to standard error in one write.
void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace orvod
