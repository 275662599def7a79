// Turns a failed libcurl transfer into an Error whose kind and text name the
// failure the way the rest of the system tests for it ("proxyconnect ...",
// "connection refused", "no such host", "unexpected EOF", "tls: ...").
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/error.h"

namespace orvod::net {

struct CurlFailure {
  CURLcode code = CURLE_OK;
  std::string method;
  std::string url;
  std::string hostPort;       // of the URL
  std::string proxyHostPort;  // empty when no proxy was used
  long osErrno = 0;           // CURLINFO_OS_ERRNO
  long connectCode = 0;       // CURLINFO_HTTP_CONNECTCODE
  bool connected = false;     // the TCP connection (to the proxy, if any) was made
  std::string detail;         // libcurl's error buffer, or curl_easy_strerror
  long stallSeconds = 0;      // the transfer's stall limit (0: none)
};

Error curlError(const CurlFailure& f);

// EMFILE or ENFILE when this process cannot open one more descriptor right
// now, else 0. Opens and closes a socket to find out.
int descriptorShortage();

}  // namespace orvod::net
