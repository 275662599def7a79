/*
 * Starts the client and follows it to its end. A start writes the description block, attaches the
 * launch log to the child, records the process in the slot and leaves a detached thread waiting
 * for it. The plain start returns at once; the watched start first waits a short time for an early
 * end. Whoever handles the end clears the slot and then emits the exit stage, and in the watched
 * start a mutex-guarded channel decides whether that is the caller or the waiter.
 */
#include "launch/supervisor.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/stages.h"
#include "core/strings.h"
#include "launch/command_output.h"
#include "launch/game_process_slot.h"
#include "launch/launch_log.h"
#include "sys/process.h"

namespace orvod::launch {
namespace {

constexpr std::string_view kBundleMainSuffix = "/Contents/MacOS/ORVO";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void emitTo(const ProgressFn& emit, const char* stage, const char* message) {
  if (!emit) return;
  ProgressPayload p;
  p.stage = stage;
  p.message = message;
  emit(p);
}

void emitGameExited(const ProgressFn& emit) { emitTo(emit, stage::kGameExited, "Игра завершена"); }

// What follows a game's end once nobody else waits for it.
void reportExit(const Error& end, const std::shared_ptr<Process>& p, GameProcessSlot& slot,
                const ProgressFn& emit) {
  if (!end.ok()) {
    logf("process exited with error: {}", end.message());
  } else {
    logf("process exited cleanly");
  }
  // Cleared before the exit stage is emitted, so a listener that reacts by asking for the game no
  // longer finds this one.
  slot.clearGameProcessIf(p);
  emitGameExited(emit);
}

// Where the watched start and its waiter meet: the waiter delivers the end
// here unless the watch has already handed the end over to it.
struct EndChannel {
  // Guards both `end` and `handedOff`; deciding under one lock is what makes exactly one side
  // report the end.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> end;
  bool handedOff = false;
};

// Opens the launch log for the child's output; the log line is the plain
// start's only.
UniqueFd attachLaunchLog(const std::string& logDir, SpawnSpec& spec) {
  UniqueFd log = openLaunchLog(logDir);
  // Without a log the descriptors keep the -1 given by the caller, and the launch goes on.
  if (log.valid()) {
    spec.stdoutFd = log.get();
    spec.stderrFd = log.get();
  }
  return log;
}

}  // namespace

GameSupervisor::GameSupervisor(GameProcessSlot& slot, ProgressFn emit, SupervisorOptions options)
    : slot_(slot), emit_(std::move(emit)), options_(std::move(options)) {}

void GameSupervisor::emitStage(const char* stage, const char* message) const {
  emitTo(emit_, stage, message);
}

Error GameSupervisor::startGameProcess(const LaunchConfig& cfg, const LaunchCommand& cmd) {
  logLaunchEnvAndArgs(cfg.logDir, cmd.env, cmd.cmdArgs);
  // In a group of its own, the game and the children that stay in that group can be killed
  // together by killProcessGroup.
  SpawnSpec spec{cmd.cmdPath, cmd.cmdArgs, cmd.cmdDir, cmd.env, -1, -1, /*newProcessGroup=*/true};
  UniqueFd log = attachLaunchLog(cfg.logDir, spec);
  if (log.valid()) logf("launch log: {}", launchLogPath(cfg.logDir));

  auto started = Process::start(spec);
  log.reset();  // the child holds its own copies
  if (!started.ok()) {
    // Only a command that runs the bundle's main executable can be replaced by opening the bundle;
    // for other commands the start error is final.
    if (endsWith(cfg.enginePath, kBundleMainSuffix) && cmd.cmdPath == cfg.enginePath) {
      return openBundle(cfg, cmd, started.error());
    }
    return started.error();
  }

  std::shared_ptr<Process> p = std::move(*started);
  logf("launch pid: {}", p->pid());
  // Recorded before the waiter exists. In the other order a game that ends at once could be
  // cleared first and then recorded as running.
  slot_.setGameProcess(p);
  // The thread may outlive the supervisor, so it copies the callback and takes the slot's address
  // instead of capturing `this`. The slot itself must outlive the thread.
  std::thread([p, slot = &slot_, emit = emit_] { reportExit(p->wait(), p, *slot, emit); }).detach();
  emitStage(stage::kCompleted, "Готово");
  return {};
}

Error GameSupervisor::openBundle(const LaunchConfig& cfg, const LaunchCommand& cmd,
                                 const Error& startErr) {
  logf("direct launch error: {}", startErr.message());
  // "/Apps/X.app/Contents/MacOS/ORVO" becomes "/Apps/X.app". The caller has checked the suffix, so
  // the subtraction cannot wrap.
  const std::string bundle =
      cfg.enginePath.substr(0, cfg.enginePath.size() - kBundleMainSuffix.size());
  std::vector<std::string> args{"-n", bundle, "--args"};
  args.insert(args.end(), cfg.args.begin(), cfg.args.end());
  // This waits for the open command, not for the game. No process is recorded in the slot on this
  // path, and no exit stage follows from here.
  CommandOutput opened = runCombinedOutput(options_.openCommand, args, cmd.env);
  if (!opened.error.ok()) {
    logf("open error: {} output: {}", opened.error.message(), trimSpace(opened.output));
    return opened.error;
  }
  logf("launch via open: {}", bundle);
  emitStage(stage::kCompleted, "Готово");
  return {};
}

Error GameSupervisor::tryLaunchWithCrashCheck(const LaunchConfig& cfg, const BuildCmdFn& buildCmd) {
  auto built = buildCmd(cfg);
  if (!built.ok()) return built.error();
  const LaunchCommand& cmd = *built;

  logLaunchEnvAndArgs(cfg.logDir, cmd.env, cmd.cmdArgs);
  // The watched child stays in our process group.
  SpawnSpec spec{cmd.cmdPath, cmd.cmdArgs, cmd.cmdDir, cmd.env, -1, -1, /*newProcessGroup=*/false};
  UniqueFd log = attachLaunchLog(cfg.logDir, spec);
  logf("try-launch: {} {}", cmd.cmdPath, joinArgs(cmd.cmdArgs));
  auto started = Process::start(spec);
  log.reset();
  // Nothing has been recorded or emitted yet, so the caller can go straight on to another mode.
  if (!started.ok()) return started.error().wrap("failed to start: ");

  std::shared_ptr<Process> p = std::move(*started);
  logf("try-launch pid: {}", p->pid());
  slot_.setGameProcess(p);

  // Shared, because the waiter still uses the channel after this function has returned on a
  // timeout.
  auto channel = std::make_shared<EndChannel>();
  std::thread([p, channel, slot = &slot_, emit = emit_] {
    Error end = p->wait();
    {
      std::lock_guard<std::mutex> lock(channel->mu);
      // While the watch is still on, the end goes to the caller, which does the reporting; after
      // the handover the waiter reports it itself.
      if (!channel->handedOff) {
        channel->end = std::move(end);
        channel->cv.notify_all();
        return;
      }
    }
    reportExit(end, p, *slot, emit);
  }).detach();

  std::unique_lock<std::mutex> lock(channel->mu);
  // False means the time ran out with no end delivered. The predicate is checked under the lock,
  // so an end arriving right at the limit is either seen here or finds `handedOff` set.
  if (!channel->cv.wait_for(lock, options_.crashWatch, [&] { return channel->end.has_value(); })) {
    channel->handedOff = true;
    lock.unlock();
    logf("try-launch: process alive after 3s — success");
    emitStage(stage::kCompleted, "Готово");
    return {};
  }
  Error end = *channel->end;
  lock.unlock();

  // The waiter returned without reporting, so the slot has to be cleared here.
  slot_.clearGameProcessIf(p);
  // A crash still emits the exit stage, but not the completed one, before the error lets the
  // automatic order try its next mode.
  if (!end.ok()) {
    emitGameExited(emit_);
    return end.wrap("process crashed: ");
  }
  logf("try-launch: process exited cleanly within 3s");
  emitStage(stage::kCompleted, "Готово");
  emitGameExited(emit_);
  return {};
}

}  // namespace orvod::launch
