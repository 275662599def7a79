// The game client's environment, common to every launch mode: ours, the
// module locations, the launcher and log paths and the player's credentials.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvod::launch {

struct ClientEnvInputs {
  std::vector<std::string> inherited;          // our own environment, in order
  std::map<std::string, std::string> modules;  // ZENDRO_MODULE_* name -> path
  std::optional<std::string> launcherPath;     // our executable, when known
  std::string clientLogPath;                   // <base>/logs/client.mac.log
  std::string authServer;                      // each of these four: "" = left out
  std::string authPublicKey;
  std::string loginToken;
  std::string userId;
};

// The inherited entries but ORVO_API_TOKEN, then the module entries, ORVO_LAUNCHER_PATH,
// ORVO_LOG_CLIENT and the ZENDRO_AUTH_* entries. A name may then occur twice;
// the later entry is the one the client sees.
std::vector<std::string> buildClientEnv(const ClientEnvInputs& in);

// Puts `dir` in front of DYLD_LIBRARY_PATH and then DYLD_FALLBACK_LIBRARY_PATH.
std::vector<std::string> prependLibraryDir(std::vector<std::string> env, const std::string& dir);

}  // namespace orvod::launch
