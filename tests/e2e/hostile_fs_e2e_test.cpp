// A base directory that other programs write into: symbolic links planted
// where the daemon keeps its partial downloads, engines, modules, content
// cache and logs, and a second daemon on the same base directory. Against
// the real daemon and a loopback game server: nothing outside the base
// directory changes, each step either replaces the link or fails saying so,
// and two daemons never break each other's install.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "game_daemon.h"
#include "launch_world.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kRefused = "is a symbolic link, not following it";

using Daemon = GameDaemon;

bool isLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// Every file below `dir` with its bytes ("name/" for a directory).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = readFile(it->path());
    }
  }
  return out;
}

struct PlantCase {
  const char* name;
  const char* at;  // the link, below the base directory
  // The link's target: a file or a directory outside, holding these files.
  bool toDirectory;
  std::map<std::string, std::string> outside;
  // Empty: the install replaces the link and succeeds. Otherwise the path
  // (below the base directory) that the install's error names as a link.
  const char* refusedAt;
};

// The front end asks for the status first (which opens the database), then a
// link appears, then the install runs.
TEST(HostileFsE2E, PlantedLinksAreReplacedOrRefusedNeverFollowed) {
  const PlantCase cases[] = {
      {"engine part file", "engines/1.0.zip.part", false, {{"victim", "precious"}}, ""},
      {"client part file", "downloads/client.zip.part", false, {{"victim", "precious"}}, ""},
      {"module part file", "modules/Robust-1.0.zip.part", false, {{"victim", "precious"}}, ""},
      // A build planted as ours would be launched: the link is not an
      // installed engine, and the install puts a real one in its place.
      {"engine directory", "engines/1.0", true, {{"Zendro.Client.dll", "planted"}}, ""},
      {"module directory", "modules/Robust", true, {}, "modules/Robust"},
      {"engines", "engines", true, {}, "engines"},
      {"modules", "modules", true, {}, "modules"},
      {"downloads", "downloads", true, {}, "downloads"},
      {"content cache", "content-cache", true, {}, "content-cache"},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    GameWorld w;
    TempDir outside;
    for (const auto& [name, bytes] : c.outside) writeFile(outside / name, bytes);
    writeFile(outside / "victim", "precious");
    const auto before = snapshot(outside.path());

    Daemon d(w);
    const fs::path base = d.proc.baseDir();
    EXPECT_EQ(d.status()["status"], "download");
    fs::create_directories((base / c.at).parent_path());
    if (c.toDirectory) {
      fs::create_directory_symlink(outside.path(), base / c.at);
    } else {
      fs::create_symlink(outside / "victim", base / c.at);
    }
    const json resp = d.install();

    EXPECT_EQ(snapshot(outside.path()), before);
    if (*c.refusedAt == '\0') {
      if (resp["ok"] != true) {
        ADD_FAILURE() << resp.dump();
        continue;
      }
      EXPECT_EQ(d.status()["status"], "play");
      for (const char* ours : {"engines/1.0.zip", "engines/1.0", "downloads/client.zip",
                               "modules/Robust-1.0.zip", "modules/Robust"}) {
        EXPECT_FALSE(isLink(base / ours)) << ours;
      }
      EXPECT_EQ(readFile(base / "engines/1.0/Zendro.Client.dll"), "engine");
      EXPECT_EQ(readFile(base / "modules/Robust/1.0/Robust.dll"), "robust");
      EXPECT_EQ(readFile(base / "content-cache/1/data/a.txt"), "alpha");
    } else {
      EXPECT_EQ(resp["ok"], false);
      const std::string message = resp.contains("error") && resp["error"].is_object()
                                      ? resp["error"].value("message", "")
                                      : "";
      EXPECT_NE(message.find((base / c.refusedAt).string() + ": " + kRefused), std::string::npos)
          << resp.dump();
      EXPECT_TRUE(isLink(base / c.at));
    }
  }
}

std::string emptyDir(const TempDir& dir) {
  fs::create_directories(dir / "no-loader");
  return (dir / "no-loader").string();
}

// The launch log: a link at its name is replaced (the log is written into a
// file of ours); a link at the logs directory leaves the log unwritten and
// the launch going.
TEST(HostileFsE2E, LaunchLogNeverFollowsALink) {
  for (const bool wholeDirectory : {false, true}) {
    SCOPED_TRACE(wholeDirectory ? "logs" : "logs/orvo-launch.log");
    LaunchWorld lw;
    TempDir outside;
    writeFile(outside / "victim", "precious");
    const auto before = snapshot(outside.path());
    OrvodProcess proc(lw.world.env({"ORVO_LAUNCH_MODE", "ORVO_LOADER_DLL", "ORVO_LOADER_PUBKEY",
                                    "ORVO_LOADER_DIR=" + emptyDir(lw.records)}));
    lw.placeEngine(proc.baseDir(), {.extract = behave::kExit0After1s});
    const fs::path logs = proc.baseDir() / "logs";
    if (wholeDirectory) {
      fs::create_directory_symlink(outside.path(), logs);
    } else {
      fs::create_directories(logs);
      fs::create_symlink(outside / "victim", logs / "orvo-launch.log");
    }
    proc.sendJson({{"id", 1},
                   {"method", "launch"},
                   {"args", {{"serverAddress", lw.world.address()}, {"username", "Player"}}}});
    auto resp = proc.responseFor(1, 60s);
    lw.killLeftovers();
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)["ok"], true) << resp->dump();
    EXPECT_EQ(snapshot(outside.path()), before);
    if (!wholeDirectory) {
      EXPECT_FALSE(isLink(logs / "orvo-launch.log"));
      EXPECT_NE(readFile(logs / "orvo-launch.log").find("--- Launch args ---"), std::string::npos);
    }
  }
}

// Content rows, versions and their state, as a second reader sees them.
std::string databaseReport(const fs::path& dbPath) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA integrity_check", "PRAGMA foreign_key_check",
                          "SELECT Id, hex(Hash) = printf('%064d', 0) FROM ContentVersion"}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      out += std::string("error: ") + sqlite3_errmsg(db) + "\n";
      continue;
    }
    out += std::string(sql) + ":";
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        out += " " + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out += ";";
    }
    out += "\n";
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// A daemon started on the base directory while the first one's version is
// under way (held at the module list it fetches while recording the
// version's dependencies) must leave that version alone.
TEST(HostileFsE2E, SecondDaemonLeavesTheFirstOnesVersionUnderWayAlone) {
  GameWorld w;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  w.srv.setFilter([&](const RecordedRequest& req, ResponseSpec&) {
    if (req.path != "/modules.json") return;
    std::unique_lock<std::mutex> lock(mu);
    if (held) return;  // only the first fetch waits
    held = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return released; });
  });
  Daemon first(w);
  first.startInstall(1);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return held; }));
  }
  // The version row exists with its zero digest now.
  const fs::path db = first.proc.baseDir() / "content.db";
  EXPECT_NE(databaseReport(db).find("FROM ContentVersion: 1 1;"), std::string::npos)
      << databaseReport(db);

  Daemon second(w, {}, first.proc.baseDir());
  EXPECT_TRUE(second.status().contains("status"));  // its first database opening
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();

  auto resp = first.proc.responseFor(1, 60s);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["ok"], true) << resp->dump();
  EXPECT_EQ(first.status()["status"], "play");
  EXPECT_EQ(second.status()["status"], "play");
  EXPECT_EQ(databaseReport(db),
            "PRAGMA integrity_check: ok;\nPRAGMA foreign_key_check:\n"
            "SELECT Id, hex(Hash) = printf('%064d', 0) FROM ContentVersion: 1 0;\n");
  EXPECT_NE(second.proc.child().stderrText().find("another daemon uses"), std::string::npos);
}

// Two daemons installing the same zip (and the same engine and module) at
// once: one waits for the other's download instead of sharing its partial
// file, and both end with a sound installed version.
TEST(HostileFsE2E, TwoDaemonsInstallingTheSameZipBothEndSound) {
  GameWorld w;
  // Large enough to trickle for a while: bytes zip cannot shrink.
  std::mt19937 rng(7);
  std::string noise(600 * 1024, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  w.set([&] {
    w.content["data/noise.bin"] = noise;
    w.clientZip = zipOf(w.work.path() / "client", w.content);
    w.build["hash"] = sha256HexOf(w.clientZip, w.work.path() / "scratch");
    w.trickle = true;  // 64 KiB every 25 ms
  });
  Daemon first(w);
  Daemon second(w, {}, first.proc.baseDir());
  first.startInstall(1);
  second.startInstall(1);
  auto a = first.proc.responseFor(1, 60s);
  auto b = second.proc.responseFor(1, 60s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["ok"], true) << a->dump();
  EXPECT_EQ((*b)["ok"], true) << b->dump();

  const fs::path base = first.proc.baseDir();
  EXPECT_EQ(first.status()["status"], "play");
  EXPECT_EQ(second.status()["status"], "play");
  const std::string report = databaseReport(base / "content.db");
  EXPECT_EQ(report.find("PRAGMA integrity_check: ok;\nPRAGMA foreign_key_check:\n"), 0u) << report;
  EXPECT_EQ(report.find(" 1;", report.find("FROM ContentVersion")), std::string::npos)
      << "a version left under way: " << report;
  EXPECT_FALSE(fs::exists(base / "downloads/client.zip.part"));
  EXPECT_EQ(readFile(base / "downloads/client.zip"), w.clientZip);
  EXPECT_EQ(readFile(base / "engines/1.0/Zendro.Client.dll"), "engine");
  EXPECT_EQ(readFile(base / "modules/Robust/1.0/Robust.dll"), "robust");
  for (const auto& entry : fs::directory_iterator(base / "content-cache")) {
    if (!entry.is_directory()) continue;  // a tree's sizes file
    EXPECT_EQ(readFile(entry.path() / "data/noise.bin"), noise) << entry.path();
  }
}

}  // namespace
}  // namespace orvod::test
