// One request to the daemon, carried out the way the launcher's window does
// it: the request line goes out, progress lines are shown as they arrive,
// and the one response ends the wait. Ctrl-C is answered per request: an
// install or launch is cancelled (and the "aborted" answer awaited), a
// running game is stopped, a quick query is simply left.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "orvo/daemon_process.h"
#include "orvo/progress_view.h"

namespace orvo::cli {

enum class OnInterrupt {
  Cancel,    // send "cancel", keep waiting for the answer
  KillGame,  // send "killGame", then stop waiting
  Leave,     // stop waiting at once
};

enum class Outcome {
  Ok,           // the response said ok
  Failed,       // the response said not ok; `message` holds the daemon's text
  Interrupted,  // Ctrl-C ended the wait (after the cancel's answer, if one was sent)
  Abandoned,    // a second Ctrl-C: leave at once
  DaemonLost,   // the daemon's output ended before the response
};

struct CallResult {
  Outcome outcome = Outcome::DaemonLost;
  nlohmann::json response;  // the response line, when one came
  std::string message;      // the daemon's error text when not ok
};

class Session {
 public:
  // `view` may be null (nothing shown); `echoJson` copies every daemon line
  // to standard output as it comes; `verbose` shows the daemon's diagnostics.
  Session(DaemonProcess daemon, ProgressView* view, bool echoJson, bool verbose);

  // Sends `method` with `args` and waits for its response.
  CallResult call(const std::string& method, const nlohmann::json& args, OnInterrupt policy);
  // After a launch: waits for the game's "game-exited" line. Ctrl-C stops the game.
  CallResult waitForGameExit();

  // Leaves the daemon to end by itself (after a second Ctrl-C).
  void abandon() { daemon_.abandon(); }

  // The daemon's last diagnostic lines, for a report when it ends unexpectedly.
  std::string diagnosticsTail() const;

 private:
  enum class Wait { Response, GameExit };
  CallResult loop(Wait wait, std::int64_t id, OnInterrupt policy);
  void handleLine(const std::string& line);
  void readStderr();
  bool sendRequest(std::int64_t id, const std::string& method, const nlohmann::json& args);

  DaemonProcess daemon_;
  ProgressView* view_;
  bool echoJson_;
  bool verbose_;
  std::int64_t nextId_ = 1;
  std::string stdoutBuf_, stderrBuf_;
  std::deque<std::string> stderrTail_;

  // State of the current wait, updated by handleLine().
  std::int64_t waitingId_ = 0;
  std::int64_t sideId_ = 0;  // the cancel or killGame sent on Ctrl-C
  bool sideAnswered_ = false;
  bool interrupted_ = false;
  bool gameExited_ = false;
  bool resendCancel_ = false;
  OnInterrupt policy_ = OnInterrupt::Leave;
  std::chrono::steady_clock::time_point lastCancel_;
  std::optional<nlohmann::json> response_;
};

}  // namespace orvo::cli
