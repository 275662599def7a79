// The steps every use case about a server begins with: the server's record,
// its build with the engine override applied, and the content database open.
#pragma once

#include <string_view>

#include "core/error.h"
#include "server/info_fetch.h"
#include "server/server_info.h"

namespace orvod {

class Service;

struct ServerBuild {
  ServerInfoResult server;  // the record as the server sent it
  BuildInfo build;          // its build after the engine override
};

// The server's record and its build after the engine override. Fails only
// when no record can be had.
Result<ServerBuild> fetchServerBuild(Service& svc, std::string_view address);

// "Server did not report engine version" for a build without one; otherwise
// opens the content database.
Error openForBuild(Service& svc, const BuildInfo& build);

// Both, stopping at the first failure (install, update, launch).
Result<ServerBuild> prepareServerBuild(Service& svc, std::string_view address);

}  // namespace orvod
