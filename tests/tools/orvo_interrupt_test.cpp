// Ctrl-C at the terminal while orvo installs: orvo asks the daemon to cancel,
// waits for its "aborted" answer and exits with 130; what the cancelled
// install left behind does not stop the next one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/tools_world.h"

namespace orvod::test {
namespace {

using ::testing::HasSubstr;

class OrvoInterruptE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(OrvoInterruptE2E, CtrlCDuringTheDownloadCancelsAndTheNextInstallCompletes) {
  // About three seconds of download: time to see it start and to interrupt it.
  DemoServer demo({}, {"--rate-mb", "1"});
  TempDir base;
  const std::string address = demo.address(GetParam());
  const std::vector<std::string> common = {"--base", base.path().string(), "--env-file",
                                           demo.envFile().string()};

  auto args = common;
  args.insert(args.end(), {"--json", "install", address});
  PtyProcess pty(orvoArgv(args), orvoEnv());
  // A byte report of the content download: the transfer is under way.
  ASSERT_TRUE(pty.readUntil(
      [](const std::string& out) {
        return out.find(R"("stage":"downloading-content","percent")") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << pty.output();
  pty.type("\x03");
  const auto status = pty.finish(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << pty.output();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 130) << pty.output();
  EXPECT_THAT(pty.output(), HasSubstr(R"({"type":"response","id":1,"ok":false,)"
                                      R"("error":{"message":"aborted"}})"));
  EXPECT_THAT(pty.output(), HasSubstr(R"("stage":"cancelled")"));
  EXPECT_THAT(pty.output(), HasSubstr("orvo: install cancelled: the daemon answered \"aborted\""));

  args = common;
  args.insert(args.end(), {"install", address});
  const auto again = runOrvo(args);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  args = common;
  args.insert(args.end(), {"status", address});
  EXPECT_EQ(runOrvo(args).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(BuildForms, OrvoInterruptE2E, ::testing::Values("manifest", "zip"));

}  // namespace
}  // namespace orvod::test
