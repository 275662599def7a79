// The front end's question about a server: is its content, engine and
// module set installed and current ("getStatus").
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/server_info.h"

namespace orvod {

class Service;

struct StatusResponse {
  std::string status;  // "download", "update", "play" or "error"
  std::string message;
  bool needsContent = false;
  bool needsEngine = false;
  std::optional<ServerInfo> server;  // as the server sent it
  std::optional<BuildInfo> build;    // after the engine override
};

// Never fails: failures come back as status "error" with their text. Opens
// no operation, so it runs beside an install or a launch.
StatusResponse getStatus(Service& svc, std::string_view address);

// The "result" object of a "getStatus" response.
nlohmann::ordered_json toOrderedJson(const StatusResponse& status);

}  // namespace orvod
