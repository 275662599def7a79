// Values a server may leave out of its status record, filled in from where
// the record came from. Shared by the direct info fetch and the API proxy.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "server/server_info.h"

namespace orvod {

namespace net {
struct Response;
}

// The game client connects to this port when an address names none.
inline constexpr std::string_view kDefaultGamePort = "1212";

// `build` with its content URLs defaulted under `baseUrl`: an empty
// "download_url" becomes baseUrl + "/client.zip"; with "acz" on, an empty
// "manifest_url" becomes baseUrl + "/manifest.txt" and an empty
// "manifest_download_url" baseUrl + "/download". URLs already set are kept.
BuildInfo effectiveBuild(BuildInfo build, std::string_view baseUrl);

// "udp://HOST:PORT" for the host of the absolute URL `url`, with its port or
// 1212; "" when the URL does not parse or names no host.
std::string connectAddressFromUrl(std::string_view url);

// The error for a response whose status is outside 200..299:
// "<what> HTTP <code>: <first 512 bytes of the body, trimmed>". Reads (at
// most 512 bytes of) the body; a failing read keeps what arrived before it.
Error statusError(std::string_view what, net::Response& resp);

// The first `limit` bytes of the body (fewer when it ends or fails first).
std::string readPrefix(net::Response& resp, std::size_t limit);

}  // namespace orvod
