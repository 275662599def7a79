// Starting, watching and killing a substitute game client.
#include "launch/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "launch/fake_client.h"
#include "launch/game_kill.h"
#include "launch/game_process_slot.h"
#include "sys/process.h"

namespace orvod::launch {
namespace {

using namespace std::chrono_literals;
using test::ClientBehaviour;
using test::FakeClient;
using test::makeFakeClient;

constexpr const char* kToken = "tok-7f3a-very-secret";

// Each supervisor() call makes a short-lived object over the same slot and the current sink. A
// game started by one of them can therefore be found and killed through the slot after that
// supervisor is gone, and its exit still arrives in the sink.
class SupervisorTest : public ::testing::Test {
 protected:
  ~SupervisorTest() override {
    // Leave no game behind, and let its waiter finish with the slot first.
    if (auto p = slot.get()) {
      (void)killProcessGroup(*p);
      auto until = std::chrono::steady_clock::now() + 10s;
      while (slot.get() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    }
  }

  // enginePath is not created here; what runs is the program named by command() or by the test.
  // The last argument holds a space, so splitting or joining the arguments on the way to the child
  // would show up in its record.
  LaunchConfig config() {
    LaunchConfig c;
    c.engineDir = (dir / "engines/1.0").string();
    c.enginePath = (dir / "engines/1.0/client").string();
    c.logDir = (dir / "logs").string();
    c.args = {"--username", "Player", "--connect-address", "a b"};
    return c;
  }

  LaunchCommand command(const FakeClient& client, const LaunchConfig& cfg) {
    return {client.script.string(),
            cfg.args,
            dir.path().string(),
            {"PATH=/usr/bin:/bin", std::string("ZENDRO_AUTH_TOKEN=") + kToken,
             "ZENDRO_AUTH_SERVER=http://auth.test", "ZENDRO_AUTH_USERID=42"}};
  }

  GameSupervisor supervisor(std::chrono::milliseconds watch = 5s, std::string open = "open") {
    return GameSupervisor(slot, sink->fn(), {watch, std::move(open)});
  }

  // The client is copied into the lambda, but the fixture is held by pointer, so the builder must
  // not outlive the test.
  BuildCmdFn builderFor(const FakeClient& client) {
    return [this, client](const LaunchConfig& cfg) -> Result<LaunchCommand> {
      return command(client, cfg);
    };
  }

  // Declared first and so destroyed last: the slot and the sink go away while the directory is
  // still there.
  test::TempDir dir;
  std::shared_ptr<test::EventSink> sink = test::EventSink::make();
  GameProcessSlot slot;
};

std::string launchLog(const test::TempDir& dir) {
  return test::readFile(dir / "logs/orvo-launch.log");
}

TEST_F(SupervisorTest, ChildGetsItsCommandAndNothingElse) {
  // Descriptors opened without close-on-exec, as another thread might.
  int leakedFile = ::open((dir / "canary-leak").c_str(), O_WRONLY | O_CREAT, 0644);
  int leakedPipe[2];
  ASSERT_EQ(::pipe(leakedPipe), 0);

  auto client = makeFakeClient(dir.path(), ClientBehaviour::Sleep);
  auto cfg = config();
  auto cmd = command(client, cfg);
  const auto work = dir / "engines/1.0/work dir";
  std::filesystem::create_directories(work);
  cmd.cmdDir = work.string();
  // Later entries must win. The list becomes DUP=first, the stale token, PATH, the real token and
  // so on, then DUP=second; the child should see one DUP, the second, and the real token.
  cmd.env.insert(cmd.env.begin(), {"DUP=first", "ZENDRO_AUTH_TOKEN=stale"});
  cmd.env.push_back("DUP=second");

  // The file and the pipe stay open across this call, since a child can inherit only what is open
  // when it is created. Closing them sooner would let the descriptor check below pass for the
  // wrong reason.
  ASSERT_TRUE(supervisor().startGameProcess(cfg, cmd).ok());
  ::close(leakedFile);
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);
  EXPECT_EQ(sink->stages(), std::vector<std::string>{"completed:Готово"});
  auto p = slot.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(::getpgid(p->pid()), p->pid()) << "a plain start leads a group of its own";

  ASSERT_TRUE(test::waitForFile(client.record));
  const auto record = test::readFile(client.record);
  EXPECT_EQ(test::recordValues(record, "arg"),
            (std::vector<std::string>{client.script.string(), "--username", "Player",
                                      "--connect-address", "a b"}));
  EXPECT_EQ(test::recordValues(record, "cwd"), std::vector<std::string>{work.string()});
  auto env = test::recordValues(record, "env");
  EXPECT_EQ(std::count(env.begin(), env.end(), "DUP=second"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.rfind("DUP=", 0) == 0; }),
            1);
  EXPECT_EQ(std::count(env.begin(), env.end(), std::string("ZENDRO_AUTH_TOKEN=") + kToken), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "ZENDRO_AUTH_TOKEN=stale"), 0);

  // The shell adds descriptors of its own (the script, a saved copy of its
  // output while redirecting); anything else came from us.
  const auto fds = test::readFile(client.fdRecord);
  const auto log = (dir / "logs/orvo-launch.log").string();
  // The leading space belongs to the match: it keeps descriptor 10 from passing as descriptor 0.
  EXPECT_NE(fds.find(" 0 -> /dev/null\n"), std::string::npos) << fds;
  EXPECT_NE(fds.find(" 2 -> " + log + "\n"), std::string::npos) << fds;
  const std::set<std::string> allowed{"/dev/null", log, client.script.string(),
                                      client.fdRecord.string()};
  std::istringstream lines(fds);
  int entries = 0;
  for (std::string line; std::getline(lines, line);) {
    // The separator is four characters long, so arrow + 4 is where the target begins. Lines
    // without it describe no descriptor and are skipped.
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    ++entries;
    EXPECT_TRUE(allowed.count(line.substr(arrow + 4))) << "leaked: " << line;
  }
  // Without a lower bound an empty record would pass the loop above; standard input, output and
  // error give at least three entries.
  EXPECT_GE(entries, 3);
}

TEST_F(SupervisorTest, KillGameWithNothingRunning) {
  EXPECT_EQ(killGame(slot).message(), "no game process running");
}

TEST_F(SupervisorTest, PlainStartIsKilledWithItsGroup) {
  auto client = makeFakeClient(dir.path(), ClientBehaviour::SleepWithChild);
  auto cfg = config();
  ASSERT_TRUE(supervisor().startGameProcess(cfg, command(client, cfg)).ok());
  ASSERT_TRUE(test::waitForFile(client.grandchild));
  const pid_t grandchild = std::stoi(test::readFile(client.grandchild));

  ASSERT_TRUE(killGame(slot).ok());
  // The exit is handled separately from killGame, so wait for its event. The slot is checked right
  // afterwards, which requires it to be cleared before the event is sent.
  ASSERT_TRUE(sink->waitFor("game-exited"));
  EXPECT_EQ(sink->stages(),
            (std::vector<std::string>{"completed:Готово", "game-exited:Игра завершена"}));
  EXPECT_FALSE(slot.get());
  EXPECT_TRUE(test::waitGone(grandchild)) << "the client's own child outlived the group kill";
  EXPECT_EQ(killGame(slot).message(), "no game process running");
}

TEST_F(SupervisorTest, WatchedStartEndingWithinTheWatch) {
  // Each client ends well inside the 10 s watch, so its outcome is known when the call returns. A
  // clean exit reports completed and then game-exited; a crash returns an error and reports only
  // game-exited.
  struct Case {
    ClientBehaviour behaviour;
    std::string error;  // a prefix; "" for success
    std::vector<std::string> stages;
  } cases[] = {
      {ClientBehaviour::Exit0, "", {"completed:Готово", "game-exited:Игра завершена"}},
      {ClientBehaviour::Exit1, "process crashed: exit status 1", {"game-exited:Игра завершена"}},
      {ClientBehaviour::KillSelf, "process crashed: signal: ", {"game-exited:Игра завершена"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A new sink for each case keeps stages from adding up; it must be in place before
    // supervisor() takes its callback. The numbered script names, client0.sh to client2.sh, keep
    // the clients' files apart.
    sink = test::EventSink::make();
    auto client = makeFakeClient(dir.path(), c.behaviour, "client" + std::to_string(n++) + ".sh");
    auto cfg = config();
    Error err = supervisor(10s).tryLaunchWithCrashCheck(cfg, builderFor(client));
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
      if (c.behaviour == ClientBehaviour::Exit1) {
        EXPECT_EQ(err.message(), c.error);
      }
    }
    EXPECT_EQ(sink->stages(), c.stages);
    EXPECT_FALSE(slot.get());
  }
}

TEST_F(SupervisorTest, WatchedStartAliveAfterTheWatchIsKilledAlone) {
  auto client = makeFakeClient(dir.path(), ClientBehaviour::SleepWithChild);
  auto cfg = config();
  ASSERT_TRUE(supervisor(200ms).tryLaunchWithCrashCheck(cfg, builderFor(client)).ok());
  EXPECT_EQ(sink->stages(), std::vector<std::string>{"completed:Готово"});
  auto p = slot.get();
  ASSERT_TRUE(p);
  // getpgid(0) gives the caller's own group. As the game shares it, a group kill would also hit
  // the test process, which is why killGame must signal the client alone here.
  EXPECT_EQ(::getpgid(p->pid()), ::getpgid(0)) << "a watched start stays in our group";
  ASSERT_TRUE(test::waitForFile(client.grandchild));
  const pid_t grandchild = std::stoi(test::readFile(client.grandchild));

  ASSERT_TRUE(killGame(slot).ok());
  ASSERT_TRUE(sink->waitFor("game-exited"));
  EXPECT_FALSE(slot.get());
  // The grandchild is meant to survive, so the test has to kill it itself or leave it sleeping.
  EXPECT_FALSE(test::processGone(grandchild)) << "only the client itself is killed";
  ::kill(grandchild, SIGKILL);
}

TEST_F(SupervisorTest, StartFailures) {
  auto cfg = config();
  // A builder's error comes back unchanged, kind included, and nothing starts.
  Error built =
      supervisor().tryLaunchWithCrashCheck(cfg, [](const LaunchConfig&) -> Result<LaunchCommand> {
        return Error(ErrorKind::Aborted, "materialize failed: aborted");
      });
  EXPECT_EQ(built, Error(ErrorKind::Aborted, "materialize failed: aborted"));

  const auto missing = (dir / "no-such-client").string();
  LaunchCommand cmd{missing, {}, "", {}};
  // The same failure reads differently by route: the watched start puts "failed to start: " before
  // the text that the plain start returns as it is.
  Error watched = supervisor().tryLaunchWithCrashCheck(
      cfg, [&](const LaunchConfig&) -> Result<LaunchCommand> { return cmd; });
  EXPECT_EQ(watched.message(),
            "failed to start: fork/exec " + missing + ": No such file or directory");
  EXPECT_EQ(supervisor().startGameProcess(cfg, cmd).message(),
            "fork/exec " + missing + ": No such file or directory");
  EXPECT_TRUE(sink->stages().empty());
  EXPECT_FALSE(slot.get());
}

TEST_F(SupervisorTest, OlderGameEndingKeepsTheNewerOneKillable) {
  auto first = makeFakeClient(dir.path(), ClientBehaviour::Sleep, "first.sh");
  auto second = makeFakeClient(dir.path(), ClientBehaviour::Sleep, "second.sh");
  auto cfg = config();
  ASSERT_TRUE(supervisor().startGameProcess(cfg, command(first, cfg)).ok());
  auto older = slot.get();
  ASSERT_TRUE(supervisor().startGameProcess(cfg, command(second, cfg)).ok());
  auto newer = slot.get();
  ASSERT_NE(older, newer);

  // The second start has replaced the slot's entry, so killGame would reach the newer game; the
  // older one is killed through the handle kept from before. Its exit must clear the slot only if
  // the slot still holds that same process.
  ASSERT_TRUE(killProcessGroup(*older).ok());
  ASSERT_TRUE(sink->waitFor("game-exited", 1));
  EXPECT_EQ(slot.get(), newer);
  ASSERT_TRUE(killGame(slot).ok());
  ASSERT_TRUE(sink->waitFor("game-exited", 2));
  EXPECT_FALSE(slot.get());
}

// Redirects this process's standard output and error into a file.
class CaptureStdio {
 public:
  explicit CaptureStdio(const std::filesystem::path& file) {
    // Text still buffered belongs to the old destination, so it is flushed before the descriptors
    // are swapped; the destructor flushes again so that captured text reaches the file before they
    // are restored.
    std::fflush(nullptr);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CaptureStdio() {
    std::fflush(nullptr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
  }

 private:
  int savedOut_, savedErr_;
};

TEST_F(SupervisorTest, LaunchLogAccumulatesAndNeverHoldsTheToken) {
  auto client = makeFakeClient(dir.path(), ClientBehaviour::Exit0);
  auto cfg = config();
  {
    CaptureStdio capture(dir / "stdio.txt");
    ASSERT_TRUE(supervisor().tryLaunchWithCrashCheck(cfg, builderFor(client)).ok());
    ASSERT_TRUE(supervisor().startGameProcess(cfg, command(client, cfg)).ok());
    // The plain start returns without waiting for its client. Both exits must be in before the log
    // is compared and the capture ends, or late lines could be missing.
    ASSERT_TRUE(sink->waitFor("game-exited", 2));
  }
  // PUBKEY is absent from the command's environment, hence NOT SET. Of the others the server's
  // value is printed, while the token and user id are only said to be set. The two closing lines
  // come from the client, whose output and error share the log.
  const std::string block =
      "\n--- ORVO launch env (ZENDRO_AUTH_*) ---\n"
      "ZENDRO_AUTH_SERVER: set=http://auth.test\n"
      "ZENDRO_AUTH_PUBKEY: NOT SET\n"
      "ZENDRO_AUTH_TOKEN: set (hidden)\n"
      "ZENDRO_AUTH_USERID: set\n"
      "--- Launch args ---\n"
      "--username Player --connect-address a b\n"
      "--------------------------------------\n"
      "client stdout line\nclient stderr line\n";
  EXPECT_EQ(launchLog(dir), block + block);

  const auto stdio = test::readFile(dir / "stdio.txt");
  EXPECT_NE(stdio.find("[orvod] ZENDRO_AUTH_TOKEN: set (hidden)\n"), std::string::npos) << stdio;
  EXPECT_NE(stdio.find("[orvod] try-launch: process exited cleanly within 3s\n"),
            std::string::npos);
  EXPECT_NE(stdio.find("[orvod] launch log: " + (dir / "logs/orvo-launch.log").string() + "\n"),
            std::string::npos);
  EXPECT_EQ(stdio.find(kToken), std::string::npos);
  EXPECT_EQ(launchLog(dir).find(kToken), std::string::npos);
}

TEST_F(SupervisorTest, BundleThatCannotStartDirectlyIsOpened) {
  auto cfg = config();
  const auto bundle = dir / "engines/1.0/Orvo Haven.app";
  cfg.enginePath = (bundle / "Contents/MacOS/ORVO").string();
  test::writeFile(cfg.enginePath, "not a program", 0644);  // the direct start fails
  LaunchCommand cmd{cfg.enginePath,
                    cfg.args,
                    (bundle / "Contents/MacOS").string(),
                    {"PATH=/usr/bin:/bin", "A=1", "A=2"}};

  auto opener = makeFakeClient(dir.path(), ClientBehaviour::Exit0, "open-ok.sh");
  ASSERT_TRUE(supervisor(5s, opener.script.string()).startGameProcess(cfg, cmd).ok());
  EXPECT_EQ(sink->stages(), std::vector<std::string>{"completed:Готово"});
  EXPECT_FALSE(slot.get()) << "a game started through open is not recorded";
  const auto record = test::readFile(opener.record);
  // The bundle path is the program's path cut back to the .app directory; the game's arguments
  // follow --args. The record is read without a wait, so the opener must have ended before
  // startGameProcess returns.
  EXPECT_EQ(test::recordValues(record, "arg"),
            (std::vector<std::string>{opener.script.string(), "-n", bundle.string(), "--args",
                                      "--username", "Player", "--connect-address", "a b"}));
  auto env = test::recordValues(record, "env");
  EXPECT_EQ(std::count(env.begin(), env.end(), "A=2"), 1);

  auto failing = makeFakeClient(dir.path(), ClientBehaviour::Exit1, "open-fail.sh");
  EXPECT_EQ(supervisor(5s, failing.script.string()).startGameProcess(cfg, cmd).message(),
            "exit status 1");
  // Still the one stage from the first opener: a failing opener reports nothing.
  EXPECT_EQ(sink->stages().size(), 1u);
}

}  // namespace
}  // namespace orvod::launch
