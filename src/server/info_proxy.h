// The server-info API proxy: a web service that fetches a server's status
// record on our behalf when none of the server's own info URLs answers.
//
// Settings, read at every call and trimmed:
//   ORVO_INFO_PROXY_BASE  the endpoint URL (default kDefaultInfoProxyBase)
//   ORVO_API_TOKEN        sent as the "Api-Token" header when not blank; it
//                         never appears in a log line or an error text (an
//                         error that would quote it has it masked)
#pragma once

#include <string_view>

#include "core/error.h"
#include "server/info_fetch.h"

namespace orvod {

class OperationControl;

inline constexpr std::string_view kDefaultInfoProxyBase =
    "https://api.orvo-launcher.net/api/orvo/server-info/";

// Asks the proxy for the record of `address` (sent exactly as given, in the
// "address" query parameter). Whatever the proxy leaves empty is derived from
// the address. Errors: a bad endpoint URL, a transport error as it came,
// "info proxy HTTP %d: %s", or an undecodable body.
Result<ServerInfoResult> fetchServerInfoViaAPIProxy(OperationControl& ops,
                                                    std::string_view address);

}  // namespace orvod
