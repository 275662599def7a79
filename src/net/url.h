// Parsing of absolute URLs (http, https, and proxy schemes).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvod::net {

struct Url {
  std::string scheme;    // lower case
  std::string user;      // may be empty; never shown in texts
  std::string password;  // may be empty; never shown in texts
  std::string host;      // lower case; an IPv6 address without brackets
  std::string port;      // as written; empty when the URL names none
  std::string path;      // with the query, "/" at least

  // Host and port as written in the URL ("h", "h:8080", "[::1]:80").
  std::string hostPort() const;
  // The port written, or the scheme's default ("80", "443", "1080").
  std::string effectivePort() const;
};

// Parses an absolute URL with any scheme. Fails (kind Parse) on a relative or
// malformed URL, and on one holding a control character (a NUL would cut it).
Result<Url> parseUrl(std::string_view text);

// `url` as messages and the log show it: a password in its user part
// replaced by "***" ("http://user:***@host/"), and cut to a few hundred
// bytes. Works on any text, parsable or not.
std::string urlForMessage(std::string_view url);

// True for "localhost" and for a literal loopback address (127.0.0.0/8, ::1,
// an IPv4-mapped loopback address).
bool isLoopbackHost(std::string_view host);

}  // namespace orvod::net

namespace orvod::net {

// `ref` (absolute, or relative as in a "Location" header) resolved against
// the absolute URL `base`.
Result<std::string> resolveReference(std::string_view base, std::string_view ref);

}  // namespace orvod::net
