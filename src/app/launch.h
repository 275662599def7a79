// The "launch" request: make the server's client build ready, then start the
// game client connected to the server with the player's identity.
#pragma once

#include <string>

#include "core/error.h"

namespace orvod {

class Service;

namespace launch {

struct LaunchRequest {
  std::string serverAddress;
  std::string username;
  std::string loginToken;  // secret: passed to the client only, never logged
  std::string userId;
  std::string authServer;
};

// Server info, engine override and database first; then one operation that
// installs what is missing, prepares libraries and a .NET host and starts
// the client (ORVO_LAUNCH_MODE or the automatic order). Returns once the
// client has started; its end is reported as "game-exited". A cancel ends
// it with "aborted"; the game itself outlives the operation.
Error launchGame(Service& svc, const LaunchRequest& req);

// "killGame": stops the game the daemon started (launch/game_kill.h).
Error killGame(Service& svc);

}  // namespace launch
}  // namespace orvod
