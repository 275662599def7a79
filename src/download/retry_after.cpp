/*
 * Turns a busy server's Retry-After header, given as seconds or as an HTTP date, into a bounded
 * pause. No value means that no usable pause was requested.
 */
#include "download/retry_after.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/strings.h"
#include "net/http_date.h"
#include "net/http_types.h"

namespace orvod {
namespace {

std::optional<std::int64_t> wholeSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    // One non-digit rejects the text, so a date falls through to the date parser and "-5" is not
    // read as a number.
    if (c < '0' || c > '9') return std::nullopt;
    // Anything beyond the cap is the cap; stop before the value overflows.
    v = std::min<std::int64_t>(v * 10 + (c - '0'), kMaxRetryAfter.count() + 1);
  }
  return v;
}

}  // namespace

std::optional<std::chrono::milliseconds> retryAfterPause(const net::Response& resp) {
  if (resp.statusCode != 429 && resp.statusCode != 503) return std::nullopt;
  const auto header = resp.headers.get("Retry-After");
  if (!header) return std::nullopt;
  const std::string_view value = trimSpace(*header);

  std::int64_t seconds = 0;
  if (auto n = wholeSeconds(value)) {
    seconds = *n;
  } else if (auto when = net::parseHttpDate(value)) {
    std::optional<std::int64_t> now;
    // The server's own Date is preferred, so that a wrong local clock does not distort the
    // difference.
    if (auto date = resp.headers.get("Date")) now = net::parseHttpDate(*date);
    if (!now) {
      now = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
    }
    seconds = *when - *now;
  } else {
    return std::nullopt;
  }
  // A date already past gives 0, which is still a value and means retry at once.
  seconds = std::clamp<std::int64_t>(seconds, 0, kMaxRetryAfter.count());
  return std::chrono::milliseconds(seconds * 1000);
}

}  // namespace orvod
