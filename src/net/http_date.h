// HTTP dates, read without the C library's locale or time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvod::net {

// Seconds since the Unix epoch of an HTTP date in any of the three forms
// HTTP/1.1 accepts: "Sun, 06 Nov 1994 08:49:37 GMT" (the preferred one),
// "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years below 70 are 20xx) and
// "Sun Nov  6 08:49:37 1994". Names compare without regard to case; the
// weekday is not checked against the date. Nothing for any other text or an
// impossible date.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace orvod::net
