#include "app/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/service.h"
#include "content/content_db.h"
#include "sql/db_pool.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/unremovable.h"
#include "sys/process.h"

namespace orvod {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() { svc_.ops().setClock(clock_); }

  // Every store under the base directory, each with a file in it.
  void populate() {
    for (const char* rel : {"content.db", "content.db-wal", "content.db-shm", "modules/m/a.dll",
                            "downloads/client.zip.part", "content-cache/1/f", "engines/1.0/e",
                            "logs/client.mac.log", "runtime-libs/libx.dylib"}) {
      test::writeFile(base_ / rel, "x");
    }
  }
  std::vector<std::string> stages() {
    std::lock_guard<std::mutex> lock(mu_);
    return stages_;
  }

  test::TempDir base_;
  std::mutex mu_;
  std::vector<std::string> stages_;
  test::TestClock clock_;  // pauses recorded, not waited
  Service svc_{base_.path(), [this](const ProgressPayload& p) {
                 std::lock_guard<std::mutex> lock(mu_);
                 stages_.push_back(p.stage + "/" + p.message);
               }};
  MaintenanceTiming timing_;
};

TEST_F(MaintenanceTest, DeleteContentRemovesExactlyItsPaths) {
  populate();
  ASSERT_TRUE(ensureDb(svc_).ok());  // an open database is checkpointed and closed
  ASSERT_NE(svc_.db().get(), nullptr);

  EXPECT_TRUE(deleteContent(svc_, timing_).ok());
  EXPECT_EQ(svc_.db().get(), nullptr);
  for (const char* gone : {"content.db", "content.db-wal", "content.db-shm", "modules", "downloads",
                           "content-cache"}) {
    EXPECT_FALSE(fs::exists(base_ / gone)) << gone;
  }
  for (const char* kept : {"engines/1.0/e", "logs/client.mac.log", "runtime-libs/libx.dylib"}) {
    EXPECT_TRUE(fs::exists(base_ / kept)) << kept;
  }
  EXPECT_EQ(stages(), std::vector<std::string>{"cancelled/Отменено"});
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>{300ms});

  // Twice in a row: nothing left to remove is still success, and the next
  // use of the database opens a new one.
  EXPECT_TRUE(deleteContent(svc_, timing_).ok());
  EXPECT_TRUE(ensureDb(svc_).ok());
  EXPECT_TRUE(fs::exists(base_ / "content.db"));
}

TEST_F(MaintenanceTest, DeleteEnginesKeepsDatabaseAndModules) {
  populate();
  ASSERT_TRUE(ensureDb(svc_).ok());
  // The first opening removed the tree of a version the database lacks; one
  // written now stands for the tree of a live version.
  test::writeFile(base_ / "content-cache/1/f", "x");
  EXPECT_TRUE(deleteEngines(svc_, timing_).ok());
  EXPECT_FALSE(fs::exists(base_ / "engines"));
  EXPECT_NE(svc_.db().get(), nullptr);
  for (const char* kept : {"content.db", "modules/m/a.dll", "downloads/client.zip.part",
                           "content-cache/1/f", "logs/client.mac.log"}) {
    EXPECT_TRUE(fs::exists(base_ / kept)) << kept;
  }
  EXPECT_EQ(stages(), std::vector<std::string>{"cancelled/Отменено"});
}

// The database file cannot go: five attempts 400 ms apart, the removal
// error, and the later paths untouched.
TEST_F(MaintenanceTest, UnremovablePathStopsTheCommand) {
  populate();
  fs::remove(base_ / "content.db");
  test::Unremovable pin(base_ / "content.db");
  if (!pin.ok()) GTEST_SKIP() << "cannot make a path unremovable here";

  Error err = deleteContent(svc_, timing_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("remove " + (base_ / "content.db").string() + ": ", 0), 0u)
      << err.message();
  std::vector<std::chrono::milliseconds> want{300ms, 400ms, 400ms, 400ms, 400ms, 400ms};
  EXPECT_EQ(clock_.sleeps(), want);
  for (const char* kept :
       {"content.db-wal", "modules/m/a.dll", "downloads/client.zip.part", "content-cache/1/f"}) {
    EXPECT_TRUE(fs::exists(base_ / kept)) << kept;
  }
}

TEST_F(MaintenanceTest, RemovePathWithRetryRules) {
  test::TestClock clock;
  EXPECT_TRUE(removePathWithRetry(base_ / "missing", 5, 400ms, clock).ok());
  test::writeFile(base_ / "tree/a/b", "x");
  EXPECT_TRUE(removePathWithRetry(base_ / "tree", 5, 400ms, clock).ok());
  EXPECT_FALSE(fs::exists(base_ / "tree"));
  EXPECT_TRUE(clock.sleeps().empty());

  fs::create_directories(base_ / "pinned");
  test::Unremovable pin(base_ / "pinned");
  if (!pin.ok()) GTEST_SKIP() << "cannot make a path unremovable here";
  EXPECT_TRUE(removePathWithRetry(base_ / "pinned", 0, 400ms, clock).ok());  // nothing attempted
  EXPECT_FALSE(removePathWithRetry(base_ / "pinned", 2, 400ms, clock).ok());
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

// A running game is killed (its whole group) and forgotten before deleting.
TEST_F(MaintenanceTest, KillsRunningGameFirst) {
  auto game =
      Process::start({.path = "/bin/sh", .args = {"-c", "sleep 30"}, .newProcessGroup = true});
  ASSERT_TRUE(game.ok()) << game.error().message();
  svc_.game().setGameProcess(*game);
  auto reaped = std::async(std::launch::async, [p = *game] { return p->wait(); });

  EXPECT_TRUE(deleteContent(svc_, timing_).ok());
  EXPECT_EQ(svc_.game().get(), nullptr);
  ASSERT_EQ(reaped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reaped.get().message().rfind("signal: ", 0), 0u);
}

// An operation that is still busy after the grace: the command waits for it
// to end before removing, so its last write lands before the removal and
// nothing is left behind; an operation asked to begin meanwhile waits until
// the command is done.
TEST_F(MaintenanceTest, WaitsForCancelledOperationAndHoldsNewOnes) {
  populate();
  std::atomic<bool> started{false};
  auto install = std::async(std::launch::async, [&] {
    OperationScope scope(svc_.ops());
    started = true;
    while (svc_.ops().waitIfPausedOrCancelled().ok()) std::this_thread::sleep_for(5ms);
    // Cleanup that outlasts the 300 ms grace and still writes.
    std::this_thread::sleep_for(600ms);
    test::writeFile(svc_.modulesDir / "late.dll", "x");
  });
  while (!started) std::this_thread::sleep_for(1ms);

  MaintenanceTiming real;  // the real 300 ms grace
  std::atomic<bool> secondBegan{false};
  std::future<void> second;
  auto del = std::async(std::launch::async, [&] { return deleteContent(svc_, real); });
  std::this_thread::sleep_for(100ms);
  second = std::async(std::launch::async, [&] {
    OperationScope scope(svc_.ops());
    secondBegan = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(secondBegan);

  EXPECT_TRUE(del.get().ok());
  install.get();
  EXPECT_FALSE(fs::exists(svc_.modulesDir));
  second.get();
  EXPECT_TRUE(secondBegan);
}

}  // namespace
}  // namespace orvod
