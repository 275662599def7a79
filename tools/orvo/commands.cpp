/*
 * Each command runs the same path. connect() builds the daemon's environment, starts the daemon
 * and puts its session and an optional progress view into a Connection. The run function then
 * makes a call and passes the result first to commonOutcome(), which settles interruption and loss
 * of the daemon. After that, only Ok and Failed are left for the command itself. The value
 * returned is the process's exit status, so a script can act on it even when --json suppresses the
 * text.
 */
#include "orvo/commands.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "orvo/daemon_process.h"
#include "orvo/env_file.h"
#include "orvo/interrupts.h"
#include "orvo/progress_view.h"
#include "orvo/session.h"

namespace orvo::cli {
namespace {

void printOut(const std::string& line) { writeText(STDOUT_FILENO, line + "\n"); }
void printErr(const std::string& line) { writeText(STDERR_FILENO, "orvo: " + line + "\n"); }

bool terminalWanted(const GlobalOptions& options) {
  // Any one of these settles it before TERM is read. An unset TERM still counts as a capable
  // terminal; only the value "dumb" turns the live view off.
  if (options.plain || options.json || ::isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string(term) != "dumb";
}

// A started daemon with the view that shows its progress.
struct Connection {
  // Declared before the session because members are destroyed in reverse order: the session holds
  // a raw pointer to this view and has to go first. Null with --json or when no progress was asked
  // for, so every use tests it.
  std::unique_ptr<ProgressView> view;
  // Optional so that a Connection can exist before emplace() builds the session from the started
  // daemon.
  std::optional<Session> session;
  bool json = false;
};

// Starts the daemon; on failure prints why and gives the exit status in `failure`.
std::optional<Connection> connect(const GlobalOptions& options, bool showProgress, int& failure) {
  std::vector<std::string> env;
  if (!options.envFile.empty()) {
    std::string error;
    auto entries = readEnvFile(options.envFile, error);
    if (!entries) {
      printErr(error);
      failure = exit_code::kUsage;
      return std::nullopt;
    }
    env = std::move(*entries);
  }
  // The command line's entries go after the file's, and the merge in daemon_process.cpp lets the
  // later entry win: with A=1 in the file and --env A=2, the daemon gets A=2.
  env.insert(env.end(), options.env.begin(), options.env.end());

  // Comes before the spawn so that a Ctrl-C during startup is already held as a byte on the pipe,
  // and so that SIGPIPE is ignored before the first write to the daemon.
  installInterruptHandlers();
  std::string error;
  auto daemon = DaemonProcess::start(
      {findDaemonBinary(options.daemonBinary), options.baseDir, std::move(env)}, error);
  if (!daemon) {
    printErr(error);
    failure = exit_code::kNoDaemon;
    return std::nullopt;
  }
  Connection c;
  c.json = options.json;
  if (showProgress && !options.json) {
    c.view = terminalWanted(options) ? makeTerminalView(STDOUT_FILENO) : makePlainView(STDOUT_FILENO);
  }
  // The view stays owned by the Connection. Moving the Connection out moves only the unique_ptr,
  // not the view it points to, so the session's raw pointer remains valid.
  c.session.emplace(std::move(*daemon), c.view.get(), options.json, options.verbose);
  return c;
}

// The exit status for the outcomes every command treats alike; nothing for
// Ok and Failed, which the command reports itself.
std::optional<int> commonOutcome(Connection& c, const CallResult& r, const std::string& what) {
  switch (r.outcome) {
    case Outcome::Ok:
    case Outcome::Failed:
      return std::nullopt;
    case Outcome::Interrupted:
      // Ending the stage first closes its progress line, so the error starts on a line of its own.
      // The two cases below do the same.
      if (c.view) c.view->finishStage(false);
      // Text in the message is the daemon's own answer and gets quoted; with an empty one there is
      // nothing to quote, and the shorter wording is used.
      if (!r.message.empty()) {
        printErr(what + " cancelled: the daemon answered \"" + r.message + "\"");
      } else {
        printErr(what + " interrupted");
      }
      return exit_code::kInterrupted;
    case Outcome::Abandoned:
      if (c.view) c.view->finishStage(false);
      printErr(what + " interrupted; not waiting for the daemon");
      // DaemonProcess::finish() blocks in waitpid() until the daemon exits, which is the wait this
      // outcome has to avoid.
      c.session->abandon();
      return exit_code::kInterrupted;
    case Outcome::DaemonLost:
      if (c.view) c.view->finishStage(false);
      printErr("the daemon ended without answering");
      // Written as it stands, without the "orvo: " prefix that printErr() adds.
      if (const std::string tail = c.session->diagnosticsTail(); !tail.empty()) {
        writeText(STDERR_FILENO, tail);
      }
      return exit_code::kNoDaemon;
  }
  return exit_code::kFailed;
}

// Ends the stage as stopped before printing, as commonOutcome() does, and returns the status so
// that callers can return it in one step.
int reportFailure(Connection& c, const std::string& what, const CallResult& r) {
  if (c.view) c.view->finishStage(false);
  printErr(what + " failed: " + r.message);
  return exit_code::kFailed;
}

}  // namespace

int runStatus(const GlobalOptions& options, const std::string& address) {
  int failure = 0;
  auto c = connect(options, false, failure);
  if (!c) return failure;
  const auto r = c->session->call("getStatus", {{"serverAddress", address}}, OnInterrupt::Leave);
  if (auto code = commonOutcome(*c, r, "status")) return *code;
  if (r.outcome == Outcome::Failed) return reportFailure(*c, "status", r);

  // A missing "result" becomes an empty object, so the lookups below give empty strings. An empty
  // status matches neither "play" nor "download" nor "update" and ends at the error line with
  // kFailed.
  const auto result = r.response.value("result", nlohmann::json::object());
  const std::string status = result.value("status", "");
  const std::string message = result.value("message", "");
  std::string engine;
  // The type is checked because value() throws on anything that is not an object. Without a usable
  // build, the engine note is left out.
  if (auto b = result.find("build"); b != result.end() && b->is_object()) {
    engine = b->value("engine_version", "");
  }
  const std::string engineNote = engine.empty() ? "" : " (engine " + engine + ")";
  if (status == "play") {
    if (!options.json) printOut("play: content, engine and modules are installed" + engineNote);
    return exit_code::kOk;
  }
  if (status == "download" || status == "update") {
    if (!options.json) {
      const std::string what = status == "download" ? "the content must be installed"
                                                    : "the engine or modules must be installed";
      printOut(status + ": " + what + engineNote + (message.empty() ? "" : " - " + message));
    }
    return exit_code::kNotReady;
  }
  if (!options.json) printOut("error: " + message);
  return exit_code::kFailed;
}

int runInstall(const GlobalOptions& options, const std::string& method, const std::string& address) {
  int failure = 0;
  auto c = connect(options, true, failure);
  if (!c) return failure;
  const auto r = c->session->call(method, {{"serverAddress", address}}, OnInterrupt::Cancel);
  if (auto code = commonOutcome(*c, r, method)) return *code;
  if (r.outcome == Outcome::Failed) return reportFailure(*c, method, r);
  // The view is null exactly when --json is given, as progress was requested above, so this test
  // also keeps the closing line out of JSON output.
  if (c->view) {
    c->view->finishStage(true);
    printOut("Installed: content, engine and modules for " + address + " are ready to play.");
  }
  return exit_code::kOk;
}

int runLaunch(const GlobalOptions& options, const LaunchOptions& launch) {
  int failure = 0;
  auto c = connect(options, true, failure);
  if (!c) return failure;
  const nlohmann::json args = {{"serverAddress", launch.address}, {"username", launch.user},
                               {"loginToken", launch.token},      {"userId", launch.userId},
                               {"authServer", launch.authServer}};
  // Not const, because the same variable later takes the result of waiting for the game.
  auto r = c->session->call("launch", args, OnInterrupt::Cancel);
  if (auto code = commonOutcome(*c, r, "launch")) return *code;
  if (r.outcome == Outcome::Failed) return reportFailure(*c, "launch", r);
  if (c->view) c->view->finishStage(true);
  if (launch.detach) {
    if (!options.json) printOut("The game has started.");
    return exit_code::kOk;
  }
  if (c->view) c->view->note("The game has started; Ctrl-C stops it.");
  // The launch call has returned by now, so this is a second wait, with its own outcome. The label
  // "game" makes an interruption here read "game interrupted" rather than "launch interrupted".
  r = c->session->waitForGameExit();
  if (auto code = commonOutcome(*c, r, "game")) return *code;
  return exit_code::kOk;
}

int runMaintenance(const GlobalOptions& options, const std::string& method, const std::string& done) {
  int failure = 0;
  auto c = connect(options, false, failure);
  if (!c) return failure;
  // These requests take no arguments, so null is passed in place of an object. No progress was
  // requested either, so there is no view and the shared helpers skip ending a stage.
  const auto r = c->session->call(method, nullptr, OnInterrupt::Leave);
  if (auto code = commonOutcome(*c, r, method)) return *code;
  if (r.outcome == Outcome::Failed) return reportFailure(*c, method, r);
  if (!options.json) printOut(done);
  return exit_code::kOk;
}

}  // namespace orvo::cli
