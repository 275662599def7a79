// Small ASCII string helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvod {

bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view s);
// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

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
