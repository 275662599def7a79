// A service over a temporary base directory with its database open and its
// progress events recorded, plus small helpers shared by the install tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/service.h"
#include "content/content_db.h"
#include "content_test_util.h"
#include "core/progress.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "support/test_clock.h"

namespace orvod::test {

class ServiceFixture {
 public:
  ServiceFixture() {
    svc = newService(dir.path() / "base", [this](const ProgressPayload& p) {
      std::function<void(const ProgressPayload&)> hook;
      {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(p);
        hook = onEvent;
      }
      if (hook) hook(p);
    });
    svc->ops().setClock(clock);
    EXPECT_TRUE(ensureDb(*svc).ok());
  }

  std::vector<ProgressPayload> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void clearEvents() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

  // Runs `sql` through the service's own database.
  void exec(const std::string& sql) {
    auto lease = svc->db().get()->acquire();
    ASSERT_TRUE(lease.ok());
    auto err = (*lease)->exec(sql);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  std::int64_t count(const std::string& sql) {
    auto lease = svc->db().get()->acquire();
    EXPECT_TRUE(lease.ok());
    if (!lease.ok()) return -1;
    auto v = (*lease)->queryInt64(sql);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() && v->has_value() ? **v : -1;
  }
  // "Path=HEXHASH" for every manifest row of `version`, ordered by path.
  std::vector<std::string> manifestRows(std::int64_t version) {
    std::vector<std::string> out;
    auto lease = svc->db().get()->acquire();
    EXPECT_TRUE(lease.ok());
    auto stmt = (*lease)->prepare(
        "SELECT ContentManifest.Path, hex(Content.Hash) FROM ContentManifest JOIN Content ON "
        "Content.Id = ContentManifest.ContentId WHERE VersionId = ? ORDER BY Path");
    EXPECT_TRUE(stmt.ok());
    stmt->bindInt(1, version);
    while (true) {
      auto row = stmt->step();
      if (!row.ok() || !*row) break;
      out.push_back(stmt->columnText(0) + "=" + stmt->columnText(1));
    }
    return out;
  }

  TempDir dir;
  TestClock clock;  // retry pauses recorded, not waited
  std::unique_ptr<Service> svc;
  // Runs after each event is recorded, outside the fixture's lock (so it may
  // cancel the operation). Set it before the operation starts.
  std::function<void(const ProgressPayload&)> onEvent;

 private:
  mutable std::mutex mu_;
  std::vector<ProgressPayload> events_;
};

// Clears the proxy variables for a scope: loopback servers are reached directly.
class NoProxies {
 public:
  NoProxies() { env_.noProxies(); }

 private:
  ScopedEnv env_;
};

// Writes `content` to `path`, creating its parents.
inline void putFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(out.good()) << path;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command line; fails the test when it fails.
inline void runShell(const std::string& command) {
  ChildProcess sh({"/bin/sh", "-c", command});
  sh.closeStdin();
  (void)sh.readAllLines();
  const auto status = sh.wait();
  EXPECT_TRUE(status && status->exited && status->code == 0)
      << command << " failed: " << sh.stderrText();
}

// Standard output of a shell command line.
inline std::string shellOutput(const std::string& command) {
  ChildProcess sh({"/bin/sh", "-c", command});
  sh.closeStdin();
  std::string out;
  for (const auto& line : sh.readAllLines()) out += line + "\n";
  const auto status = sh.wait();
  EXPECT_TRUE(status && status->exited && status->code == 0)
      << command << " failed: " << sh.stderrText();
  return out;
}

}  // namespace orvod::test
