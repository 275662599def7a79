// The commands of the terminal front end. Each starts a daemon, sends one
// request (a launch may be followed by the wait for the game's end), shows
// what comes back, and gives the exit status.
#pragma once

#include <string>
#include <vector>

namespace orvo::cli {

namespace exit_code {
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;       // the daemon answered with an error
inline constexpr int kUsage = 2;        // bad command line or environment file
inline constexpr int kNotReady = 3;     // status: content, engine or modules to install
inline constexpr int kNoDaemon = 4;     // the daemon could not start or ended unexpectedly
inline constexpr int kInterrupted = 130;  // Ctrl-C
}  // namespace exit_code

struct GlobalOptions {
  std::string baseDir;
  std::string daemonBinary;
  std::string envFile;
  std::vector<std::string> env;  // NAME=value
  bool json = false;
  bool plain = false;
  bool verbose = false;
};

struct LaunchOptions {
  std::string address;
  std::string user;
  std::string token;
  std::string userId;
  std::string authServer;
  bool detach = false;
};

int runStatus(const GlobalOptions& options, const std::string& address);
// `method` is "install" or "update".
int runInstall(const GlobalOptions& options, const std::string& method, const std::string& address);
int runLaunch(const GlobalOptions& options, const LaunchOptions& launch);
// "killGame", "deleteContent" or "deleteEngines"; `done` is printed on success.
int runMaintenance(const GlobalOptions& options, const std::string& method, const std::string& done);

}  // namespace orvo::cli
