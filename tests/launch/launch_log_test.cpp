// The launch description block: what it shows of the authentication
// variables, and never the secrets.
#include "launch/launch_log.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvod::launch {
namespace {

TEST(LaunchLogTest, StatusLinesShowOnlyTheServerAddress) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;  // lines 2 to 5
  } cases[] = {
      {{},
       {"ZENDRO_AUTH_SERVER: NOT SET", "ZENDRO_AUTH_PUBKEY: NOT SET", "ZENDRO_AUTH_TOKEN: NOT SET",
        "ZENDRO_AUTH_USERID: NOT SET"}},
      {{"ZENDRO_AUTH_SERVER=https://auth.example", "ZENDRO_AUTH_PUBKEY=pk-secret",
        "ZENDRO_AUTH_TOKEN=tok-secret", "ZENDRO_AUTH_USERID=uid-secret"},
       {"ZENDRO_AUTH_SERVER: set=https://auth.example", "ZENDRO_AUTH_PUBKEY: set",
        "ZENDRO_AUTH_TOKEN: set (hidden)", "ZENDRO_AUTH_USERID: set"}},
      // The last entry for a name counts, an empty value is "NOT SET".
      {{"ZENDRO_AUTH_TOKEN=tok-secret",
        "ZENDRO_AUTH_TOKEN=", "ZENDRO_AUTH_SERVER=", "ZENDRO_AUTH_SERVER=b", "ZENDRO_AUTH_USERID"},
       {"ZENDRO_AUTH_SERVER: set=b", "ZENDRO_AUTH_PUBKEY: NOT SET", "ZENDRO_AUTH_TOKEN: NOT SET",
        "ZENDRO_AUTH_USERID: NOT SET"}},
  };
  for (const auto& c : cases) {
    auto lines = launchBlockLines(c.env, {"--username", "P", "--launcher"});
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "--- ORVO launch env (ZENDRO_AUTH_*) ---");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5), c.want);
    EXPECT_EQ(lines[5], "--- Launch args ---");
    EXPECT_EQ(lines[6], "--username P --launcher");
    EXPECT_EQ(lines[7], "--------------------------------------");
    for (const auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }
}

TEST(LaunchLogTest, BlocksAppendToALogInANewDirectory) {
  test::TempDir dir;
  const auto logDir = (dir / "base/logs").string();
  logLaunchEnvAndArgs(logDir, {"ZENDRO_AUTH_TOKEN=t"}, {"a"});
  logLaunchEnvAndArgs(logDir, {}, {});
  const std::string one =
      "\n--- ORVO launch env (ZENDRO_AUTH_*) ---\nZENDRO_AUTH_SERVER: NOT SET\n"
      "ZENDRO_AUTH_PUBKEY: NOT SET\nZENDRO_AUTH_TOKEN: set (hidden)\nZENDRO_AUTH_USERID: NOT SET\n"
      "--- Launch args ---\na\n--------------------------------------\n";
  const std::string two =
      "\n--- ORVO launch env (ZENDRO_AUTH_*) ---\nZENDRO_AUTH_SERVER: NOT SET\n"
      "ZENDRO_AUTH_PUBKEY: NOT SET\nZENDRO_AUTH_TOKEN: NOT SET\nZENDRO_AUTH_USERID: NOT SET\n"
      "--- Launch args ---\n\n--------------------------------------\n";
  EXPECT_EQ(test::readFile(dir / "base/logs/orvo-launch.log"), one + two);

  // A log that cannot be opened is skipped silently: the lines still reach
  // standard error, and the file in the way is left as it was.
  test::writeFile(dir / "file", "x");
  testing::internal::CaptureStderr();
  logLaunchEnvAndArgs((dir / "file").string(), {"ZENDRO_AUTH_TOKEN=t"}, {"b"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[orvod] ZENDRO_AUTH_TOKEN: set (hidden)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[orvod] b\n"), std::string::npos) << err;
  EXPECT_EQ(test::readFile(dir / "file"), "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);  // "base" and "file", nothing more
  EXPECT_EQ(test::readFile(dir / "base/logs/orvo-launch.log"), one + two);
}

// At the start of a launch a log past 32 MiB is set aside as
// "orvo-launch.log.1" (replacing the one before) and a new one begins; a
// log at the limit, or none, is left as it is.
TEST(LaunchLogTest, RotatesOnlyPastTheLimit) {
  struct Case {
    std::int64_t size;
    bool rotates;
  } cases[] = {{0, false}, {kLaunchLogLimit, false}, {kLaunchLogLimit + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    test::TempDir dir;
    const auto log = dir / "orvo-launch.log";
    const auto old = dir / "orvo-launch.log.1";
    test::writeFile(log, "");
    std::filesystem::resize_file(log, static_cast<std::uintmax_t>(c.size));  // sparse
    test::writeFile(old, "the launch before");
    testing::internal::CaptureStderr();
    rotateLaunchLog(dir.path().string());
    (void)testing::internal::GetCapturedStderr();
    if (c.rotates) {
      EXPECT_FALSE(std::filesystem::exists(log));
      EXPECT_EQ(std::filesystem::file_size(old), static_cast<std::uintmax_t>(c.size));
      // The launch then starts a new log beside it.
      logLaunchEnvAndArgs(dir.path().string(), {}, {"next"});
      EXPECT_NE(test::readFile(log).find("\nnext\n"), std::string::npos);
    } else {
      EXPECT_EQ(std::filesystem::file_size(log), static_cast<std::uintmax_t>(c.size));
      EXPECT_EQ(test::readFile(old), "the launch before");
    }
  }
  // No log yet, or no directory: nothing happens.
  test::TempDir dir;
  rotateLaunchLog((dir / "missing").string());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace orvod::launch
