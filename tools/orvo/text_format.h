// Text helpers for the terminal front end: sizes, rates, durations, and
// UTF-8 aware width and truncation (one column per code point).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::cli {

// "512 B", "3.4 KiB", "156.0 MiB", "1.20 GiB".
std::string formatBytes(std::uint64_t bytes);
// "0:07", "12:03", "1:02:03"; whole seconds, rounded up (a time left) or
// down (a time spent).
std::string formatClock(double seconds, bool roundUp);
// "0.4 s", "12.3 s", "2 min 5 s".
std::string formatSeconds(double seconds);

// Number of code points in `text` (columns, for the scripts this shows).
std::size_t displayWidth(std::string_view text);
// `text` cut to at most `columns` code points, never inside a sequence.
std::string truncateToWidth(std::string_view text, std::size_t columns);

}  // namespace orvo::cli
