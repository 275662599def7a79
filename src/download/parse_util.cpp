/*
 * Turns text into integers or bytes, ignoring surrounding white space and reporting bad input as a
 * Parse error that quotes it.
 */
#include "download/parse_util.h"

#include <fmt/core.h>

#include <limits>
#include <string>

#include "core/strings.h"

namespace orvod {

// Reads an optional sign and the digits after it, then stops: "12abc" gives 12, while "abc", "-"
// and blank text fail.
Result<std::int64_t> parseInt(std::string_view text) {
  std::string_view s = trimSpace(text);
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') {
    return Error(ErrorKind::Parse, fmt::format("not an integer: \"{}\"", s));
  }
  // Accumulate as a negative number: its range is one larger.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int digit = s[i] - '0';
    // Tests before multiplying, so the value cannot overflow. At -922337203685477580 a next digit
    // 8 passes and gives exactly kMin, while 9 is refused.
    if (value < (kMin + digit) / 10) {
      return Error(ErrorKind::Parse, fmt::format("integer out of range: \"{}\"", s));
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so 9223372036854775808 is accepted only with a minus sign.
    if (value == kMin) {
      return Error(ErrorKind::Parse, fmt::format("integer out of range: \"{}\"", s));
    }
    value = -value;
  }
  return value;
}

Result<std::int64_t> parseInt64(std::string_view text) { return parseInt(text); }

Result<std::vector<std::uint8_t>> decodeHexBytes(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return Error(ErrorKind::Parse, "empty hex string");
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hexDigitValue(s[i]);
    int lo = hexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[i] : s[i + 1];
      return Error(ErrorKind::Parse, fmt::format("invalid hex byte: {:?}", std::string(1, bad)));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // Checked after the pairs so that a bad character is reported before the length: "abz" names z,
  // "abc" gives the odd-length error.
  if (s.size() % 2 != 0) {
    if (hexDigitValue(s.back()) < 0) {
      return Error(ErrorKind::Parse,
                   fmt::format("invalid hex byte: {:?}", std::string(1, s.back())));
    }
    return Error(ErrorKind::Parse, "odd length hex string");
  }
  return out;
}

}  // namespace orvod
