// Small ASCII string helpers.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvod {

bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view s);
// The value of each byte as a hexadecimal digit of either case, or -1.
inline constexpr std::array<signed char, 256> kHexDigitValues = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<signed char>(10 + i);
    t['A' + i] = static_cast<signed char>(10 + i);
  }
  return t;
}();

// The value of a hexadecimal digit of either case, or -1. A table and
// inline: a manifest's digests are decoded digit by digit, over a million
// of them, in no order a branch predictor could learn.
inline int hexDigitValue(char c) { return kHexDigitValues[static_cast<unsigned char>(c)]; }

// How much of a text that came from outside (a server, a file) a message
// quotes: enough to recognise it, never megabytes.
inline constexpr std::size_t kQuotedTextLimit = 300;
// The most of one message (an error text, a status message) that reaches the
// front end. Quoted parts are cut first; this only stops what slipped past.
inline constexpr std::size_t kMessageLimit = 2048;

// `text` when it is at most `limit` bytes; otherwise its first bytes (cut
// before a partial UTF-8 sequence) followed by "... (N more bytes)".
std::string clipText(std::string_view text, std::size_t limit = kQuotedTextLimit);

}  // namespace orvod
