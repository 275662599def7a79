// Child processes: end errors, signals after the end, environment reduction.
#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "sys/env_list.h"

namespace orvod::launch {
namespace {

// $$ is the shell's own pid, so the kill scripts end the shell itself and wait() sees a death by
// signal instead of an exit status.
TEST(ProcessTest, EndErrorsReadLikeThePlatformReportsThem) {
  struct Case {
    const char* script;
    const char* want;  // "" for success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: Killed"},
      {"kill -TERM $$", "signal: Terminated"},
  };
  for (const auto& c : cases) {
    // Adds the script to a failure's output, since the cases share the same assertions.
    SCOPED_TRACE(c.script);
    auto p = Process::start({"/bin/sh", {"-c", c.script}, "", {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(p.ok()) << p.error().message();
    Error end = (*p)->wait();
    EXPECT_EQ(end.message(), c.want);
  }
}

TEST(ProcessTest, NoSignalReachesAPidOnceReaped) {
  // wait() has to come first: it reaps the child, and from then on both signal calls must refuse.
  auto p = Process::start({"/bin/true", {}, "", {}});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE((*p)->wait().ok());
  // The pid may already belong to someone else: refuse rather than signal it.
  EXPECT_EQ((*p)->signal(SIGKILL).message(), "process already finished");
  EXPECT_EQ((*p)->signalGroup(SIGKILL).message(), "process already finished");
}

TEST(ProcessTest, StartErrorsNameTheProgram) {
  auto missing = Process::start({"/nonexistent/game", {}, "", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/game: No such file or directory");

  // /bin/true exists, so the failure can come only from the working directory.
  auto badDir = Process::start({"/bin/true", {}, "/nonexistent/dir", {}});
  ASSERT_FALSE(badDir.ok());
  EXPECT_NE(badDir.error().message().find("No such file or directory"), std::string::npos);

  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end after "a". A C argument string cannot carry that NUL, so start must fail.
  auto nul = Process::start({"/bin/true", {std::string("a\0b", 3)}, "", {}});
  ASSERT_FALSE(nul.ok());
}

TEST(EnvListTest, OneEntryPerNameLastValueWins) {
  // Survivors stand where their name occurred last, so A=3 comes before B=. The empty entry goes,
  // and a leading '=' belongs to the name, which makes =X one variable.
  EXPECT_EQ(dedupEnv({"A=1", "B=2", "A=3", "", "C", "=X=1", "=X=2", "B=", "C"}),
            (std::vector<std::string>{"A=3", "=X=2", "B=", "C"}));
  // The map splits at the first '=', so B keeps x=y; entries with an empty name or without '=' are
  // dropped.
  EXPECT_EQ(envMap({"A=1", "=X=1", "NOEQ", "A=2", "B=x=y"}),
            (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}}));
}

}  // namespace
}  // namespace orvod::launch
