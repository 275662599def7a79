/*
 * Reads and writes URL query strings. parseQuery splits the text into pairs before it decodes
 * them, and encodeQuery escapes keys and values before it joins them, so separators inside a value
 * survive both ways. The text may change on the way: a space read from "+" is written as "%20",
 * and a pair with a malformed escape is dropped.
 */
#include "server/query.h"

#include <optional>

#include "core/strings.h"

namespace orvod {
namespace {

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two digits must follow: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]);
      int lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

QueryValues parseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // `query` moves on before the empty-pair test; otherwise "a=1&&b=2" would loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives the value "b=c", and a lone "flag" gets an empty
    // value.
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string percentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // "/" is 0x2F, so the high half 2 and the low half 15 give "%2F". The unsigned `c` keeps
      // both indexes within 0 to 15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      // Works for an empty key too, since a written pair leaves at least "=" in `out`.
      if (!out.empty()) out.push_back('&');
      out += percentEscape(key);
      out.push_back('=');
      out += percentEscape(value);
    }
  }
  return out;
}

}  // namespace orvod
