/*
 * Sends numbered JSON requests to the daemon and runs one poll loop over its output, its
 * diagnostics and the interrupt descriptor until something settles the result. call() and
 * waitForGameExit() both enter loop(), which first resets the state of the previous wait.
 * handleLine() then records what each line means, and the top of the loop turns those flags into a
 * result. The request counter, the game-exit flag and any partly read line carry over from one
 * wait to the next.
 */
#include "orvo/session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "orvo/interrupts.h"

namespace orvo::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTickMs = 250;
constexpr std::size_t kTailLines = 30;
// A cancel that arrives before the install has begun its operation is lost
// when the operation begins; progress after the cancel means it must go again.
constexpr auto kCancelRepeat = std::chrono::milliseconds(300);

Progress progressFrom(const nlohmann::json& payload) {
  Progress p;
  if (!payload.is_object()) return p;
  // A key that is absent, or holds a string or a fraction, reads as nullopt, so a malformed number
  // is treated as not reported.
  auto integer = [&payload](const char* key) -> std::optional<std::int64_t> {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  if (auto it = payload.find("stage"); it != payload.end() && it->is_string()) p.stage = *it;
  if (auto it = payload.find("message"); it != payload.end() && it->is_string()) p.message = *it;
  p.percent = integer("percent");
  p.downloaded = integer("downloaded");
  p.total = integer("total");
  return p;
}

// Appends what `fd` has to `buf`; false at end of output or on an error.
bool readInto(int fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    // Returns after one successful read: poll() has to be asked again before the next, or an empty
    // pipe could block the loop.
    return true;
  }
}

}  // namespace

Session::Session(DaemonProcess daemon, ProgressView* view, bool echoJson, bool verbose)
    : daemon_(std::move(daemon)), view_(view), echoJson_(echoJson), verbose_(verbose) {}

bool Session::sendRequest(std::int64_t id, const std::string& method, const nlohmann::json& args) {
  nlohmann::json request = {{"id", id}, {"method", method}};
  // Null arguments are left out of the request altogether, as for "cancel" and "killGame".
  if (!args.is_null()) request["args"] = args;
  return daemon_.sendLine(request.dump());
}

CallResult Session::call(const std::string& method, const nlohmann::json& args,
                         OnInterrupt policy) {
  const std::int64_t id = nextId_++;
  if (!sendRequest(id, method, args)) return {Outcome::DaemonLost, nullptr, ""};
  return loop(Wait::Response, id, policy);
}

CallResult Session::waitForGameExit() {
  // The exit line may already have been handled while an earlier call() was waiting.
  if (gameExited_) return {Outcome::Ok, nullptr, ""};
  // Id 0 means that no response is awaited; real ids start at 1, and handleLine() tests for 0.
  return loop(Wait::GameExit, 0, OnInterrupt::KillGame);
}

std::string Session::diagnosticsTail() const {
  std::string out;
  for (const auto& line : stderrTail_) out += line + "\n";
  return out;
}

CallResult Session::loop(Wait wait, std::int64_t id, OnInterrupt policy) {
  waitingId_ = id;
  policy_ = policy;
  sideId_ = 0;
  sideAnswered_ = false;
  interrupted_ = false;
  resendCancel_ = false;
  response_.reset();
  auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);

  for (;;) {
    // After Ctrl-C, the answer to our own cancel as well: the daemon writes
    // its "cancelled" line before that answer, but the call may be answered
    // "aborted" before either.
    if (response_ && (!interrupted_ || sideAnswered_)) {
      CallResult r{Outcome::Ok, *response_, ""};
      if (!response_->value("ok", false)) {
        r.outcome = Outcome::Failed;
        if (auto e = response_->find("error"); e != response_->end() && e->is_object()) {
          r.message = e->value("message", "");
        }
        // Only an "aborted" answer after Ctrl-C counts as interrupted. A call that succeeds, or
        // fails for another reason, before the cancel takes hold keeps its own outcome.
        if (interrupted_ && r.message == "aborted") r.outcome = Outcome::Interrupted;
      }
      return r;
    }
    if (wait == Wait::GameExit && gameExited_) return {Outcome::Ok, nullptr, ""};
    // The answer to killGame is enough here; the "game-exited" line need not have come.
    if (interrupted_ && policy == OnInterrupt::KillGame && sideAnswered_) {
      return {Outcome::Interrupted, nullptr, ""};
    }
    // With a cancel sent at 0 ms and progress seen at 100 ms, the repeat goes out on the first
    // pass at or after 300 ms. It takes a fresh id that is not stored, so its answer is ignored
    // and sideId_ still refers to the first cancel.
    if (resendCancel_ && Clock::now() - lastCancel_ >= kCancelRepeat) {
      resendCancel_ = false;
      lastCancel_ = Clock::now();
      sendRequest(nextId_++, "cancel", nullptr);
    }

    pollfd fds[3] = {{daemon_.stdoutFd(), POLLIN, 0},
                     {daemon_.stderrFd(), POLLIN, 0},
                     {interruptFd(), POLLIN, 0}};
    // Clamped to 0 because a negative timeout would make poll() wait without limit.
    const int timeout = static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count()));
    const int rc = ::poll(fds, 3, timeout);
    if (rc < 0 && errno != EINTR) return {Outcome::DaemonLost, nullptr, ""};
    if (Clock::now() >= nextTick) {
      if (view_ != nullptr) view_->tick();
      nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
    }
    if (rc <= 0) continue;

    if (fds[2].revents != 0) {
      // Presses are handled one by one, so two that arrive together act like two apart: the first
      // sends the cancel, the second returns Abandoned. Under Leave the first press already
      // returns, as Interrupted.
      for (int n = drainInterrupts(); n > 0; --n) {
        if (interrupted_ || policy == OnInterrupt::Leave) {
          return {policy == OnInterrupt::Leave && !interrupted_ ? Outcome::Interrupted
                                                                 : Outcome::Abandoned,
                  nullptr, ""};
        }
        interrupted_ = true;
        sideId_ = nextId_++;
        const bool cancel = policy == OnInterrupt::Cancel;
        lastCancel_ = Clock::now();
        sendRequest(sideId_, cancel ? "cancel" : "killGame", nullptr);
        if (view_ != nullptr) {
          view_->note(cancel ? "Cancelling... (Ctrl-C again to quit at once)"
                             : "Stopping the game... (Ctrl-C again to quit at once)");
        }
      }
    }
    if (fds[1].revents != 0) readStderr();
    if (fds[0].revents != 0) {
      if (!readInto(daemon_.stdoutFd(), stdoutBuf_)) {
        daemon_.closeStdout();
        if (daemon_.stderrFd() >= 0) readStderr();
        return {Outcome::DaemonLost, nullptr, ""};
      }
      std::size_t nl;
      // Handles every complete line before the loop looks for an answer, so a "game-exited" line
      // read along with a response is still recorded. An unfinished line stays in the buffer for
      // the next read.
      while ((nl = stdoutBuf_.find('\n')) != std::string::npos) {
        const std::string line = stdoutBuf_.substr(0, nl);
        stdoutBuf_.erase(0, nl + 1);
        handleLine(line);
      }
    }
  }
}

void Session::handleLine(const std::string& line) {
  if (echoJson_) writeText(STDOUT_FILENO, line + "\n");
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so stray text
  // is skipped.
  nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
  if (!msg.is_object()) return;
  const std::string type = msg.value("type", "");
  if (type == "response") {
    const auto id = msg.value("id", std::int64_t{-1});
    if (id == waitingId_ && waitingId_ != 0) {
      response_ = std::move(msg);
    } else if (id == sideId_ && sideId_ != 0) {
      sideAnswered_ = true;
    }
    return;
  }
  if (type != "progress") return;
  const Progress p = progressFrom(msg.value("payload", nlohmann::json::object()));
  // Returns before the resend check below, since this line confirms the cancel rather than showing
  // work going on.
  if (p.stage == "cancelled") return;
  if (p.stage == "game-exited") {
    gameExited_ = true;
    if (view_ != nullptr) view_->note("The game has exited.");
    return;
  }
  if (p.stage == "completed") {
    if (view_ != nullptr) view_->finishStage(true);
    return;
  }
  if (interrupted_ && policy_ == OnInterrupt::Cancel && waitingId_ != 0) resendCancel_ = true;
  if (view_ != nullptr && !p.stage.empty()) view_->update(p);
}

void Session::readStderr() {
  if (!readInto(daemon_.stderrFd(), stderrBuf_)) {
    // The end of the diagnostics does not end the wait; only the end of standard output does.
    daemon_.closeStderr();
    return;
  }
  std::size_t nl;
  while ((nl = stderrBuf_.find('\n')) != std::string::npos) {
    std::string line = stderrBuf_.substr(0, nl);
    stderrBuf_.erase(0, nl + 1);
    if (verbose_) {
      // Goes through the view when there is one, so that the live line is erased and redrawn
      // around the text.
      if (view_ != nullptr) {
        view_->note(line);
      } else {
        writeText(STDERR_FILENO, line + "\n");
      }
    }
    stderrTail_.push_back(std::move(line));
    if (stderrTail_.size() > kTailLines) stderrTail_.pop_front();
  }
}

}  // namespace orvo::cli
