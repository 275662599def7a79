/*
 * Builds the client's argument list from the player's identity and the server's build information.
 * The fixed flags and the identity come first, followed by the build fields, which all go through
 * one helper that drops empty values. Option and value are separate list elements, so nothing here
 * needs quoting.
 */
#include "launch/client_args.h"

namespace orvod::launch {

void pushBuildCVar(std::vector<std::string>& args, const std::string& name,
                   const std::string& value) {
  if (value.empty()) return;
  // Two elements per setting: name "version" with value "42" appends "--cvar" and then
  // "build.version=42". Skipping an empty value above leaves out both, so no option is left
  // without its value.
  args.push_back("--cvar");
  args.push_back("build." + name + "=" + value);
}

std::vector<std::string> buildClientArgs(const ClientIdentity& who, const BuildInfo& build) {
  // The address closes this list because it is the value of "--connect-address"; anything added
  // has to go before that option or after the address.
  std::vector<std::string> args{"--username",
                                who.username.empty() ? "LauncherUser" : who.username,
                                "--cvar",
                                "display.compat=false",
                                "--cvar",
                                "launch.launcher=true",
                                "--launcher",
                                "--connect-address",
                                who.connectAddress};
  if (!who.parsedAddress.empty()) {
    args.push_back("--orvo-address");
    args.push_back(who.parsedAddress);
  }
  pushBuildCVar(args, "download_url", build.download_url);
  pushBuildCVar(args, "manifest_url", build.manifest_url);
  pushBuildCVar(args, "manifest_download_url", build.manifest_download_url);
  pushBuildCVar(args, "version", build.version);
  pushBuildCVar(args, "fork_id", build.fork_id);
  pushBuildCVar(args, "hash", build.hash);
  pushBuildCVar(args, "manifest_hash", build.manifest_hash);
  pushBuildCVar(args, "engine_version", build.engine_version);
  return args;
}

}  // namespace orvod::launch
