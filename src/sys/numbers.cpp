/*
 * Turns text into integers and bytes, and adds up sizes without overflow. Both parsers trim the
 * text first and report bad input as a Parse error; the sum has no error result and stops at the
 * largest value instead.
 */
#include "sys/numbers.h"

#include <fmt/core.h>

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "core/strings.h"

namespace orvod {

Result<std::int64_t> parseInt(std::string_view text) {
  std::string_view s = trimSpace(text);
  // from_chars takes a minus but not a plus.
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // One plus is already gone, so a second sign must be caught here: the "-5" left of "+-5" would
  // otherwise parse as minus five.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && s.front() == '+')) {
    return Error(ErrorKind::Parse, fmt::format("not an integer: \"{}\"", s));
  }
  std::int64_t value = 0;
  const std::errc ec = std::from_chars(digits.data(), digits.data() + digits.size(), value).ec;
  if (ec == std::errc::result_out_of_range) {
    return Error(ErrorKind::Parse, fmt::format("integer out of range: \"{}\"", s));
  }
  if (ec != std::errc()) return Error(ErrorKind::Parse, fmt::format("not an integer: \"{}\"", s));
  return value;
}

Result<std::vector<std::uint8_t>> decodeHexBytes(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return Error(ErrorKind::Parse, "empty hex string");
  std::vector<std::uint8_t> out(s.size() / 2);
  // The bound leaves an odd last digit to the check below: "abc" decodes "ab" first and then fails
  // for its length.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hexDigitValue(s[i]);
    int lo = hexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[i] : s[i + 1];
      return Error(ErrorKind::Parse, fmt::format("invalid hex byte: {:?}", std::string(1, bad)));
    }
    // For "3f", hi is 3 and lo is 15, which gives 48 + 15 = 63.
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (s.size() % 2 != 0) {
    if (hexDigitValue(s.back()) < 0) {
      return Error(ErrorKind::Parse,
                   fmt::format("invalid hex byte: {:?}", std::string(1, s.back())));
    }
    return Error(ErrorKind::Parse, "odd length hex string");
  }
  return out;
}

std::int64_t sumOfSizes(std::initializer_list<std::int64_t> parts) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  for (std::int64_t p : parts) {
    // `total` stays between 0 and kMax, so kMax - total cannot overflow, while adding first could.
    if (p > 0) total = p > kMax - total ? kMax : total + p;
  }
  return total;
}

}  // namespace orvod
