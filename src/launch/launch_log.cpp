/*
 * Maintains the log that a launch shares with the game's own output. A launch writes its
 * description block through a short-lived descriptor, and the supervisor then opens the log again
 * to hand it to the child. Both descriptors append, so neither overwrites what the other wrote.
 * Trouble with the log does not stop a launch.
 */
#include "launch/launch_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/log.h"
#include "sys/env_list.h"
#include "sys/own_files.h"

namespace orvod::launch {
namespace {

// A variable that is missing and one that is empty both give "NOT SET". A null `shown` prints the
// value itself, so pass a fixed text for anything that must stay out of the log.
std::string status(const std::map<std::string, std::string>& env, const char* name,
                   const char* shown) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return "NOT SET";
  return shown != nullptr ? shown : "set=" + it->second;
}

}  // namespace

// Nothing is quoted: {"--name", "a b"} becomes "--name a b", so the text is for reading and cannot
// be split back into arguments.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

std::string launchLogPath(const std::string& logDir) {
  return (std::filesystem::path(logDir) / kLaunchLogName).string();
}

std::vector<std::string> launchBlockLines(const std::vector<std::string>& env,
                                          const std::vector<std::string>& args) {
  const auto vars = envMap(env);
  return {
      "--- ORVO launch env (ZENDRO_AUTH_*) ---",
      "ZENDRO_AUTH_SERVER: " + status(vars, "ZENDRO_AUTH_SERVER", nullptr),
      "ZENDRO_AUTH_PUBKEY: " + status(vars, "ZENDRO_AUTH_PUBKEY", "set"),
      "ZENDRO_AUTH_TOKEN: " + status(vars, "ZENDRO_AUTH_TOKEN", "set (hidden)"),
      "ZENDRO_AUTH_USERID: " + status(vars, "ZENDRO_AUTH_USERID", "set"),
      "--- Launch args ---",
      joinArgs(args),
      std::string(38, '-'),
  };
}

void rotateLaunchLog(const std::string& logDir, std::int64_t limit) {
  const std::string path = launchLogPath(logDir);
  struct stat st {};
  // A missing log needs no rotation. The default limit is 32 << 20 = 33554432 bytes; a log of
  // exactly that size stays, and one byte more moves it.
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= limit) return;
  const std::string old = (std::filesystem::path(logDir) / kOldLaunchLogName).string();
  // A game still running from an earlier launch keeps writing into the old
  // log through its own descriptor.
  if (std::rename(path.c_str(), old.c_str()) != 0) {
    logf("launch log not rotated: rename {}: {}", path, std::strerror(errno));
    return;
  }
  logf("launch log rotated: {} bytes moved to {}", st.st_size, old);
}

UniqueFd openLaunchLog(const std::string& logDir) {
  const std::filesystem::path path = launchLogPath(logDir);
  // Never through a link: the logs directory must be ours, and a link
  // planted at the log's name is replaced.
  auto dir = openOwnDir(logDir, {}, OwnDir::Existing);
  if (!dir.ok()) return UniqueFd();
  auto fd =
      openOwnFileAt(dir->get(), path.filename().string(), O_WRONLY | O_APPEND, 0644, path.native());
  if (!fd.ok()) return UniqueFd();
  return std::move(*fd);
}

void logLaunchEnvAndArgs(const std::string& logDir, const std::vector<std::string>& env,
                         const std::vector<std::string>& args) {
  const auto lines = launchBlockLines(env, args);
  // Standard error comes first, so the block is seen there even when the log cannot be opened.
  for (const auto& line : lines) logLine(line);

  (void)makeOwnDirs(logDir);  // a failure surfaces at the open
  UniqueFd log = openLaunchLog(logDir);
  if (!log.valid()) return;
  // The previous game may have stopped in the middle of a line; the newline makes the block start
  // on a fresh one.
  std::string block = "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) block += '\n';
    block += lines[i];
  }
  block += '\n';
  (void)writeAll(log.get(), block.data(), block.size(), logDir);
}

}  // namespace orvod::launch
