// A service over a temporary base directory with its database open, its
// progress events recorded and no waits, plus helpers that build zip
// archives and content rows for the engine and module tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/service.h"
#include "content/content_db.h"
#include "core/progress.h"
#include "engine/engine_install.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace orvod::test {

// Zips `files` (relative path -> content; a path ending in "*" is written
// without the "*" and made executable) into `zipPath`; gives its bytes.
inline std::string makeZip(const std::filesystem::path& work, const std::filesystem::path& zipPath,
                           const std::map<std::string, std::string>& files) {
  // The work directory is emptied first because zip packs whatever lies in it; a file left from an
  // earlier call with the same `work` would end up in this archive too.
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  for (const auto& [rel, content] : files) {
    std::string name = rel;
    int mode = 0644;
    // A name such as "bin/tool*" is written as "bin/tool" with mode 0755, while "README" keeps
    // 0644. The empty check must come first, since back() on an empty string is undefined.
    if (!name.empty() && name.back() == '*') {
      name.pop_back();
      mode = 0755;
    }
    writeFile(work / name, content, mode);
  }
  // The shell changes into `work` so that entry names are relative to it. The old archive is
  // removed first because zip would otherwise add to it and keep its entries. Both paths stand in
  // single quotes, so neither may contain one.
  ChildProcess sh({"/bin/sh", "-c",
                   "cd '" + work.string() + "' && rm -f '" + zipPath.string() + "' && zip -qr '" +
                       zipPath.string() + "' ."});
  sh.closeStdin();
  (void)sh.readAllLines();
  auto st = sh.wait();
  // A fatal ASSERT needs a void function, so a failed zip is only recorded here and the caller
  // still gets whatever bytes were read.
  EXPECT_TRUE(st && st->exited && st->code == 0) << sh.stderrText();
  return readFile(zipPath);
}

// The progress callback holds `this`, so a fixture must stay where it was built; its mutex already
// rules out copying. The environment, directory and clock are declared before the service and
// therefore outlive it.
class EngineFixture {
 public:
  EngineFixture() {
    env.noProxies();
    svc = newService(dir.path() / "base", [this](const ProgressPayload& p) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(p);
    });
    // Constructors cannot use ASSERT, so a database that fails to open marks the test as failed
    // but does not stop it.
    EXPECT_TRUE(ensureDb(*svc).ok());
    svc->ops().setClock(clock);
  }

  // Gives a copy taken under the lock, so callers can loop over it while the callback goes on
  // adding events.
  std::vector<ProgressPayload> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Folds runs of equal stages into one entry but keeps later returns: a, a, b, a gives a, b, a.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (out.empty() || out.back() != e.stage) out.push_back(e.stage);
    }
    return out;
  }
  bool sawStage(const std::string& stage) const {
    for (const auto& e : events()) {
      if (e.stage == stage) return true;
    }
    return false;
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void exec(const std::string& sql) {
    auto lease = svc->db().get()->acquire();
    ASSERT_TRUE(lease.ok());
    auto err = (*lease)->exec(sql);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // A content version with the given dependency rows; gives its id.
  std::int64_t addVersion(const std::vector<std::pair<std::string, std::string>>& deps) {
    auto lease = svc->db().get()->acquire();
    EXPECT_TRUE(lease.ok());
    // The hash is one counter value repeated 32 times: all 1 for the first version, all 2 for the
    // second. The counter is a single byte, so values repeat after 256 versions.
    EXPECT_TRUE((*lease)
                    ->execute("INSERT INTO ContentVersion (Hash, LastUsed) VALUES (?, "
                              "datetime('now'))",
                              std::vector<std::uint8_t>(32, ++nextHash_))
                    .ok());
    // Read before the dependency rows go in, because later inserts on this connection can change
    // the last row id.
    const std::int64_t id = (*lease)->lastInsertRowid();
    for (const auto& [name, version] : deps) {
      auto err = (*lease)->execute(
          "INSERT INTO ContentEngineDependency (VersionId, ModuleName, ModuleVersion) VALUES (?, ?, ?)",
          id, name, version);
      EXPECT_TRUE(err.ok()) << err.message();
    }
    return id;
  }

  // Stores one file of version `id` at `path`.
  void addFile(std::int64_t id, const std::string& path, const std::string& data) {
    auto lease = svc->db().get()->acquire();
    ASSERT_TRUE(lease.ok());
    std::vector<std::uint8_t> hash(32, 0);
    const std::string key = std::to_string(id) + path;
    // The hash comes from id and path, not from the data. For id 7 and path "a" the key is "7a":
    // byte 0 becomes '7' + 0 and byte 1 becomes 'a' + 1. Byte 31 is then replaced by a counter, so
    // storing the same path twice still gives two different hashes.
    for (std::size_t i = 0; i < key.size(); ++i) hash[i % 32] ^= static_cast<std::uint8_t>(key[i] + i);
    hash[31] = static_cast<std::uint8_t>(++nextContent_);
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    ASSERT_TRUE((*lease)
                    ->execute("INSERT INTO Content (Hash, Size, Compression, Data) VALUES (?, ?, 0, ?)",
                              hash, static_cast<std::int64_t>(bytes.size()), bytes)
                    .ok());
    const std::int64_t contentId = (*lease)->lastInsertRowid();
    ASSERT_TRUE((*lease)
                    ->execute("INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (?, ?, ?)",
                              id, path, contentId)
                    .ok());
  }

  ScopedEnv env;
  TempDir dir;
  TestClock clock;  // retry pauses return at once
  std::unique_ptr<Service> svc;

 private:
  mutable std::mutex mu_;
  std::vector<ProgressPayload> events_;
  std::uint8_t nextHash_ = 0;
  int nextContent_ = 0;
};

}  // namespace orvod::test
