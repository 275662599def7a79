// "deleteContent" and "deleteEngines" through the real daemon.
#include <gtest/gtest.h>

#include <chrono>

#include "support/orvod_process.h"
#include "support/unremovable.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Checks the two deletion commands by seeding a daemon's base directory with one-byte files,
// sending a command and comparing the response, the files left on disk and the stderr text. The
// seeding needs the daemon object first, because the base directory comes from it, and must be
// done before the command is sent. The first test skips it, so there the command has nothing to
// remove.
void populate(const fs::path& base) {
  for (const char* rel : {"content.db", "content.db-wal", "content.db-shm", "modules/m/a.dll",
                          "downloads/client.zip.part", "content-cache/1/f", "engines/1.0/e",
                          "logs/orvo-launch.log", "runtime-libs/libx.dylib"}) {
    writeFile(base / rel, "x");
  }
}

TEST(MaintenanceE2E, DeleteContentWithNothingInstalled) {
  OrvodProcess d;
  d.send(R"({"id":4,"method":"deleteContent"})");
  EXPECT_EQ(d.child().readLine(),
            R"({"type":"progress","payload":{"stage":"cancelled","message":"Отменено"}})");
  EXPECT_EQ(d.child().readLine(), R"({"type":"response","id":4,"ok":true})");
  EXPECT_EQ(d.child().readLine(200ms), std::nullopt);  // exactly one "cancelled" line

  // The paths are logged, and success reported, even though none of them exists in this run.
  auto err = d.child().stderrText();
  EXPECT_NE(
      err.find("[orvod] DeleteContent called, dbPath=" + (d.baseDir() / "content.db").string() +
               " modulesDir=" + (d.baseDir() / "modules").string()),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[orvod] deleted content db, modules, downloads and content cache\n"),
            std::string::npos);
}

TEST(MaintenanceE2E, EachCommandRemovesOnlyItsStores) {
  OrvodProcess d;
  populate(d.baseDir());

  // The command must succeed even when it is given an argument object.
  d.send(R"({"id":1,"method":"deleteEngines","args":{"ignored":true}})");
  auto engines = d.responseFor(1);
  ASSERT_TRUE(engines);
  EXPECT_EQ((*engines)["ok"], true);
  EXPECT_FALSE(fs::exists(d.baseDir() / "engines"));
  // Content is checked between the two commands, so its later absence can only be put down to the
  // second one.
  EXPECT_TRUE(fs::exists(d.baseDir() / "content.db"));
  EXPECT_TRUE(fs::exists(d.baseDir() / "modules/m/a.dll"));

  d.send(R"({"id":2,"method":"deleteContent"})");
  auto content = d.responseFor(2);
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)["ok"], true);
  for (const char* gone : {"content.db", "content.db-wal", "content.db-shm", "modules", "downloads",
                           "content-cache"}) {
    EXPECT_FALSE(fs::exists(d.baseDir() / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(d.baseDir() / "logs/orvo-launch.log"));
  EXPECT_TRUE(fs::exists(d.baseDir() / "runtime-libs/libx.dylib"));
  auto err = d.child().stderrText();
  EXPECT_NE(err.find("[orvod] DeleteEngines called, enginesDir=" +
                     (d.baseDir() / "engines").string() + "\n"),
            std::string::npos);
  EXPECT_NE(err.find("[orvod] deleted engines directory\n"), std::string::npos);
}

// The modules directory cannot go: the command retries for about two seconds,
// answers with the removal error, and leaves the paths after it in place.
TEST(MaintenanceE2E, UnremovablePathFailsAfterRetries) {
  OrvodProcess d;
  populate(d.baseDir());
  // The pin goes in after the tree exists, and its scope keeps it in force through the last check.
  Unremovable pin(d.baseDir() / "modules");
  if (!pin.ok()) GTEST_SKIP() << "cannot make a path unremovable here";

  const auto start = std::chrono::steady_clock::now();
  d.send(R"({"id":3,"method":"deleteContent"})");
  auto resp = d.responseFor(3);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["ok"], false);
  const std::string msg = (*resp)["error"]["message"];
  // rfind with position 0 is a prefix test; the system's own error text after the colon varies, so
  // it is not compared.
  EXPECT_EQ(msg.rfind("remove " + (d.baseDir() / "modules").string() + ": ", 0), 0u) << msg;
  // The waits add up to 300 + 5 * 400 = 2300 ms, so the bound leaves 100 ms of slack.
  EXPECT_GE(took, 2200ms);  // the 300 ms grace, then 400 ms after each of five attempts

  // The database files are removed before the modules directory, so they are gone although the
  // command failed.
  for (const char* gone : {"content.db", "content.db-wal", "content.db-shm"}) {
    EXPECT_FALSE(fs::exists(d.baseDir() / gone)) << gone;
  }
  for (const char* kept : {"modules/pinned", "downloads/client.zip.part", "content-cache/1/f"}) {
    EXPECT_TRUE(fs::exists(d.baseDir() / kept)) << kept;
  }
}

}  // namespace
}  // namespace orvod::test
