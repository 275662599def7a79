// The pause a busy server asks for before the next attempt.
#pragma once

#include <chrono>
#include <optional>

namespace orvod {

namespace net {
struct Response;
}

inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// For a 429 or 503 answer with a "Retry-After" header: that many seconds, or
// the time until the HTTP date it gives (counted from the answer's own
// "Date" header, or from this machine's clock when it has none), never below
// zero and at most kMaxRetryAfter. Nothing for other statuses and for a
// header that reads as neither, so the caller keeps its own pause.
std::optional<std::chrono::milliseconds> retryAfterPause(const net::Response& resp);

}  // namespace orvod
