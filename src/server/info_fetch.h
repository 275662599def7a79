// Server discovery: from a user's server address to the server's status
// record, trying the address's candidate info URLs in order and then the
// server-info API proxy.
//
// Stateless; every call makes its own requests through doHTTP, so they follow
// the running operation (its context and client) when there is one.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "server/candidates.h"
#include "server/server_info.h"

namespace orvod {

class OperationControl;

// A successful lookup.
struct ServerInfoResult {
  ServerInfo info;            // the record exactly as the server sent it
  BuildInfo build;            // the effective build: info.build with derived URLs
  std::string connectAddress;  // where the game client connects; may be empty
  std::string parsedAddress;   // the address in canonical form
};

// GETs the candidate's info URL. Transport and decoding errors come back as
// they are; a status outside 200..299 is "server info HTTP %d: %s". On
// success `parsedAddress` is the candidate's.
Result<ServerInfoResult> fetchServerInfoURL(OperationControl& ops,
                                            const ServerCandidate& candidate);

// Tries every candidate of `address`, then the API proxy. When all fail, the
// last candidate's error is returned; a TLS corruption error additionally
// carries the hint for users of traffic-manipulating tools (same kind, same
// text followed by a blank line and the hint).
Result<ServerInfoResult> getServerInfo(OperationControl& ops, std::string_view address);

// The hint appended to a TLS corruption error, naming the content domain.
std::string dpiHint();

}  // namespace orvod
