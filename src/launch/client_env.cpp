/*
 * Assembles the client's environment as "NAME=value" strings and puts a library directory in front
 * of the loader's search paths. The inherited entries are filtered and copied first and ours are
 * appended after them, without removing an inherited entry of the same name. That order matters
 * wherever a name occurs twice.
 */
#include "launch/client_env.h"

#include <string_view>

#include "sys/env_list.h"

namespace orvod::launch {
namespace {

constexpr std::string_view kApiTokenVariable = "ORVO_API_TOKEN";

void appendIfSet(std::vector<std::string>& env, const char* name, const std::string& value) {
  if (!value.empty()) env.push_back(std::string(name) + "=" + value);
}

}  // namespace

std::vector<std::string> buildClientEnv(const ClientEnvInputs& in) {
  std::vector<std::string> env;
  env.reserve(in.inherited.size());
  for (const std::string& entry : in.inherited) {
    // The launcher's API token is ours alone: the game has no use for it.
    if (entry.starts_with(kApiTokenVariable) && entry.size() > kApiTokenVariable.size() &&
        entry[kApiTokenVariable.size()] == '=') {
      continue;
    }
    env.push_back(entry);
  }
  for (const auto& [name, path] : in.modules) env.push_back(name + "=" + path);
  if (in.launcherPath) env.push_back("ORVO_LAUNCHER_PATH=" + *in.launcherPath);
  env.push_back("ORVO_LOG_CLIENT=" + in.clientLogPath);
  appendIfSet(env, "ZENDRO_AUTH_SERVER", in.authServer);
  appendIfSet(env, "ZENDRO_AUTH_PUBKEY", in.authPublicKey);
  appendIfSet(env, "ZENDRO_AUTH_TOKEN", in.loginToken);
  appendIfSet(env, "ZENDRO_AUTH_USERID", in.userId);
  return env;
}

// The list is taken by value and moved through both steps, so a caller that passes a copy keeps
// its own list unchanged.
std::vector<std::string> prependLibraryDir(std::vector<std::string> env, const std::string& dir) {
  env = prependEnvPath(std::move(env), "DYLD_LIBRARY_PATH", dir);
  return prependEnvPath(std::move(env), "DYLD_FALLBACK_LIBRARY_PATH", dir);
}

}  // namespace orvod::launch
