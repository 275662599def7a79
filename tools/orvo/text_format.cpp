/*
 * Turns byte counts and durations into short text, and measures or cuts UTF-8 strings by code
 * point.
 */
#include "orvo/text_format.h"

#include <fmt/core.h>

#include <cmath>

namespace orvo::cli {

std::string formatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Stops at TiB, so larger sizes just show a bigger number; 1536 bytes become "1.5 KiB".
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  if (unit >= 2) return fmt::format("{:.2f} {}", value, units[unit]);
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string formatClock(double seconds, bool roundUp) {
  // Written as a negation so that NaN also becomes 0, since converting it to an integer would be
  // undefined.
  if (!(seconds >= 0)) seconds = 0;
  const auto total = static_cast<std::uint64_t>(roundUp ? std::ceil(seconds) : std::floor(seconds));
  const auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::string formatSeconds(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  if (seconds < 60) return fmt::format("{:.1f} s", seconds);
  // Rounds before splitting, so 119.6 gives "2 min 0 s" and not "1 min 60 s".
  const auto total = static_cast<std::uint64_t>(std::lround(seconds));
  return fmt::format("{} min {} s", total / 60, total % 60);
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++width;  // count lead bytes only
  }
  return width;
}

std::string truncateToWidth(std::string_view text, std::size_t columns) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    // Cuts only at a lead byte once the width is used up: "aéb" at 2 columns keeps both bytes of
    // "é" and ends before "b".
    if (width == columns) return std::string(text.substr(0, i));
    ++width;
  }
  return std::string(text);
}

}  // namespace orvo::cli
