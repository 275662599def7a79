// SIGKILL at many points of a manifest install and of a zip install: after
// every kill the content database must pass SQLite's own checks, and a new
// daemon on the same base directory must finish the install with every file
// intact, resuming the zip's partial download where one was left. An update
// is also killed while it links its files from the previous version's tree.
//
// ORVOD_CRASH_POINTS (default 2) adds that many kill points per flow on top
// of one per progress stage: alternately at a time into the install and a
// while after a stage began. Raise it by hand for a wider sweep; the table
// of where the kills landed is printed at the end of each flow.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <signal.h>
#include <thread>

#include "game_world.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` on a read-only connection, columns as raw bytes; an
// error as a single row "error: ...".
Rows queryReadOnly(const fs::path& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows rows;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    rows.push_back({std::string("error: ") + sqlite3_errmsg(db)});
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    rows.push_back({std::string("error: ") + sqlite3_errmsg(db)});
    sqlite3_close(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
      row.emplace_back(p ? std::string(p, sqlite3_column_bytes(stmt, c)) : std::string());
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) rows.push_back({std::string("error: ") + sqlite3_errmsg(db)});
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// "" when the database is sound, else what SQLite found wrong.
std::string databaseProblems(const fs::path& dbPath) {
  std::string problems;
  const auto integrity = queryReadOnly(dbPath, "PRAGMA integrity_check");
  if (integrity != Rows{std::vector<std::string>{"ok"}}) {
    problems += "integrity_check:";
    for (const auto& r : integrity) problems += " " + r.at(0);
  }
  for (const auto& r : queryReadOnly(dbPath, "PRAGMA foreign_key_check")) {
    problems += " foreign_key_check:";
    for (const auto& c : r) problems += " " + c;
  }
  return problems;
}

// A daemon on a given base directory, so that a second one can take over
// what a killed one left.
class KillableDaemon {
 public:
  KillableDaemon(const fs::path& base, const std::vector<std::string>& env)
      : child_({orvodBinary(), base.string()}, env) {}

  void sendInstall(const std::string& address) {
    child_.write(json{{"id", 1}, {"method", "install"}, {"args", {{"serverAddress", address}}}}
                     .dump() +
                 "\n");
  }

  // The next output line; nothing on time-out or end of output. Progress
  // lines update the phase, except byte counts without a message: an engine
  // or module download reports those as "downloading-content" too.
  std::optional<json> next(std::chrono::milliseconds timeout) {
    auto line = child_.readLine(timeout);
    if (!line) return std::nullopt;
    auto msg = json::parse(*line);
    if (msg.value("type", "") == "progress") {
      const std::string stage = msg["payload"].value("stage", "");
      if (stage != "downloading-content" || msg["payload"].contains("message")) phase = stage;
    }
    return msg;
  }

  static bool isResponse(const json& msg) {
    return msg.value("type", "") == "response" && msg.value("id", -1) == 1;
  }

  // Reads until the install's response.
  std::optional<json> response(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto msg = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!msg) return std::nullopt;
      if (isResponse(*msg)) return msg;
    }
    return std::nullopt;
  }

  // SIGKILL, then the lines written before death (they may move the phase).
  void killAndDrain() {
    child_.kill();
    while (next(5s)) {
    }
    (void)child_.wait(5s);
  }

  ChildProcess& child() { return child_; }
  std::string phase = "(none)";

 private:
  ChildProcess child_;
};

struct KillPoint {
  std::string stage;                  // empty: kill at `at` into the install
  bool onModulesManifest = false;     // killed by the server as the modules manifest is asked
  std::chrono::milliseconds delay{};  // after `stage` first shows
  std::chrono::milliseconds at{};
  std::string describe() const {
    if (onModulesManifest) return "modules manifest request";
    return stage.empty() ? "t=" + std::to_string(at.count()) + "ms"
                         : stage + "+" + std::to_string(delay.count()) + "ms";
  }
};

struct KillTally {
  int points = 0;
  int sound = 0;
  int engineIncomplete = 0;
};

// A big build, served slowly while `throttle` is set: many small files plus
// a few large ones, every file distinct and incompressible, an engine and a
// module archive large enough that killing mid-download is easy.
class CrashWorld {
 public:
  explicit CrashWorld(bool manifestFlow) {
    std::map<std::string, std::string> files;
    files["manifest.yml"] = "modules:\n  - Robust\n";
    for (int i = 0; i < 2500; ++i) {
      files["data/" + std::to_string(i % 25) + "/f" + std::to_string(i) + ".bin"] =
          noise(512 + (i * 977) % 4096, static_cast<std::uint32_t>(i + 1));
    }
    for (int i = 0; i < 3; ++i) files["big/" + std::to_string(i) + ".pak"] = noise(700 * 1024, 900 + i);
    const std::string zip = zipOf(w.work.path() / "client", files);
    const std::string engineZip =
        zipOf(w.work.path() / "engine", {{"Zendro.Client.dll", "engine"}, {"engine.pak", noise(2 << 20, 7)}});
    const std::string moduleZip =
        zipOf(w.work.path() / "module", {{"Robust.dll", "robust"}, {"robust.pak", noise(1 << 20, 8)}});

    auto slow = [this](const RecordedRequest& req, const std::string& bytes) {
      auto spec = serveBytes(req, bytes);
      if (throttle && spec.status / 100 == 2) {
        spec.fault = Fault::Trickle;
        spec.trickleChunk = 64 * 1024;
        spec.trickleDelay = 12ms;
      }
      return spec;
    };
    w.srv.on("GET", "/slow/client.zip", [zip, slow](const RecordedRequest& req) { return slow(req, zip); });
    w.srv.on("GET", "/slow/engine.zip",
             [engineZip, slow](const RecordedRequest& req) { return slow(req, engineZip); });
    w.srv.on("GET", "/slow/robust.zip",
             [moduleZip, slow](const RecordedRequest& req) { return slow(req, moduleZip); });
    // The first request after `killOnModules` is set kills that daemon: the
    // install asks for it between storing the content and recording what the
    // content needs.
    w.srv.on("GET", "/slow/modules.json", [this](const RecordedRequest&) {
      if (const pid_t pid = killOnModules.exchange(0); pid > 0) ::kill(pid, SIGKILL);
      std::lock_guard<std::mutex> lock(w.mu);
      return ResponseSpec{.body = w.modules.dump()};
    });
    w.srv.on("POST", "/slow/download", [files, slow](const RecordedRequest& req) {
      std::vector<const std::string*> byIndex;
      for (const auto& [path, data] : files) byIndex.push_back(&data);
      std::string body;
      putU32(body, 0);
      for (std::size_t off = 0; off + 4 <= req.body.size(); off += 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(req.body.data() + off);
        const std::uint32_t index = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        putRecord(body, *byIndex.at(index), Record::Raw);
      }
      RecordedRequest plain = req;
      plain.headers.clear();  // the whole body, whatever was asked
      return slow(plain, body);
    });

    const auto scratch = w.work.path() / "scratch";
    w.set([&] {
      w.content = files;
      w.build["download_url"] = w.srv.url("/slow/client.zip");
      w.build["hash"] = sha256HexOf(zip, scratch);
      w.engines = json::object();
      w.engines["1.0"]["platforms"]["osx-arm64"] = {
          {"url", w.srv.url("/slow/engine.zip")}, {"sha256", sha256HexOf(engineZip, scratch)}, {"sig", "sig"}};
      w.modules["Robust"]["versions"]["1.0"]["platforms"]["osx-arm64"] = {
          {"url", w.srv.url("/slow/robust.zip")}, {"sha256", sha256HexOf(moduleZip, scratch)}};
      if (manifestFlow) {
        w.build["manifest_url"] = w.srv.url("/manifest");
        w.build["manifest_download_url"] = w.srv.url("/slow/download");
        w.build["manifest_hash"] = hashHexOf(w.manifestText());
      }
    });
  }

  std::vector<std::string> env() const {
    return w.env({"ORVO_MODULES_MANIFEST_URL=" + w.srv.url("/slow/modules.json")});
  }

  // Before `w`, whose server threads read them until it stops.
  std::atomic<bool> throttle{true};
  std::atomic<pid_t> killOnModules{0};
  GameWorld w;
};

// Checks what a new daemon makes of the base directory a killed one left:
// the install succeeds, the database holds exactly one finished version
// with the served bytes, nothing under way and no stray content, the files
// are on disk, and a partial zip was resumed rather than fetched again.
// After an update `versions` are finished and the newest is checked.
// Returns "" or what went wrong.
std::string finishAfterKill(CrashWorld& cw, const fs::path& base, std::uintmax_t zipPart,
                            std::size_t versions = 1, std::string* daemonLog = nullptr) {
  const std::size_t mark = cw.w.srv.requests().size();
  KillableDaemon d(base, cw.env());
  d.sendInstall(cw.w.address());
  auto resp = d.response(120s);
  if (!resp) return "the second install gave no response";
  if ((*resp)["ok"] != true) return "the second install failed: " + resp->dump();
  std::string out;
  const std::string log = d.child().stderrText();
  if (daemonLog != nullptr) *daemonLog = log;
  if (log.find("retrying from scratch") != std::string::npos) out += " the second install started over;";

  const auto requests = cw.w.srv.requests();
  bool zipAsked = false;
  for (std::size_t i = mark; i < requests.size() && !zipAsked; ++i) {
    if (requests[i].path != "/slow/client.zip") continue;
    zipAsked = true;
    const std::string range = requests[i].header("Range").value_or("");
    const std::string want = zipPart > 0 ? "bytes=" + std::to_string(zipPart) + "-" : "";
    if (range != want) out += " zip request asked Range '" + range + "', expected '" + want + "';";
  }
  if (zipPart > 0 && !zipAsked) out += " no zip request after a partial download;";

  const auto dbPath = base / "content.db";
  if (auto problems = databaseProblems(dbPath); !problems.empty()) out += " after: " + problems + ";";
  const std::string zero = "zeroblob(32)";
  const auto done =
      queryReadOnly(dbPath, "SELECT Id FROM ContentVersion WHERE Hash != " + zero + " ORDER BY Id");
  const auto underWay = queryReadOnly(dbPath, "SELECT Id FROM ContentVersion WHERE Hash = " + zero);
  const auto stray = queryReadOnly(
      dbPath, "SELECT count(*) FROM Content WHERE Id NOT IN (SELECT ContentId FROM ContentManifest)");
  if (done.size() != versions)
    return out + " " + std::to_string(done.size()) + " finished versions";
  if (!underWay.empty()) out += " a version is still under way;";
  if (stray != Rows{std::vector<std::string>{"0"}}) out += " unreferenced content rows: " + stray.at(0).at(0) + ";";

  const std::string id = done.back()[0];
  const auto deps = queryReadOnly(
      dbPath, "SELECT ModuleName, ModuleVersion FROM ContentEngineDependency WHERE VersionId = " + id +
                  " ORDER BY ModuleName");
  if (deps != Rows{{"Robust", "1.0"}, {"Zendro", "1.0"}}) {
    out += " dependency rows:";
    for (const auto& r : deps) out += " " + r.at(0) + "=" + r.at(1);
    out += ";";
  }
  const auto stored = queryReadOnly(
      dbPath,
      "SELECT ContentManifest.Path, Content.Data FROM ContentManifest JOIN Content ON Content.Id = "
      "ContentManifest.ContentId WHERE VersionId = " + id);
  std::map<std::string, std::string> content;
  cw.w.set([&] { content = cw.w.content; });
  if (stored.size() != content.size()) out += " stored files: " + std::to_string(stored.size()) + ";";
  int badRows = 0, badFiles = 0;
  for (const auto& row : stored) {
    auto it = content.find(row.at(0));
    badRows += it == content.end() || it->second != row.at(1) ? 1 : 0;
  }
  const auto cacheDir = base / "content-cache" / id;
  for (const auto& [path, data] : content) {
    std::error_code ec;
    badFiles += !fs::is_regular_file(cacheDir / path, ec) || readFile(cacheDir / path) != data ? 1 : 0;
  }
  if (badRows) out += " rows with wrong bytes: " + std::to_string(badRows) + ";";
  if (badFiles) out += " files on disk wrong or missing: " + std::to_string(badFiles) + ";";
  return out;
}

// Whether the engine and module archives' files are all on disk, whole.
bool engineFilesWhole(const fs::path& base) {
  return sizeOr0(base / "engines" / "1.0" / "engine.pak") == (2u << 20) &&
         sizeOr0(base / "engines" / "1.0" / "Zendro.Client.dll") == 6 &&
         sizeOr0(base / "modules" / "Robust" / "1.0" / "robust.pak") == (1u << 20) &&
         sizeOr0(base / "modules" / "Robust" / "1.0" / "Robust.dll") == 6;
}

int extraPoints() {
  const char* v = std::getenv("ORVOD_CRASH_POINTS");
  return v && *v ? std::max(0, std::atoi(v)) : 2;
}

void runFlow(const std::string& name, bool manifestFlow, std::vector<KillPoint> points) {
  CrashWorld cw(manifestFlow);

  // A full install, unharmed, gives the time scale for the timed kills.
  std::chrono::milliseconds full{};
  {
    TempDir base;
    KillableDaemon d(base.path(), cw.env());
    const auto start = Clock::now();
    d.sendInstall(cw.w.address());
    auto resp = d.response(120s);
    ASSERT_TRUE(resp && (*resp)["ok"] == true) << (resp ? resp->dump() : "no response");
    full = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  const int extra = extraPoints();
  const int timed = (extra + 1) / 2;
  const std::size_t staged = points.size();
  for (int k = 0; k < extra; ++k) {
    if (k % 2 == 0) {
      points.push_back({.at = full * (2 * (k / 2) + 1) / (2 * timed)});
    } else {
      static const std::chrono::milliseconds kDelays[] = {40ms, 120ms, 250ms, 500ms};
      KillPoint p = points[(k / 2) % staged];
      if (p.stage.empty()) p = {.stage = "ingesting"};
      p.delay = kDelays[(k / 2) % 4];
      points.push_back(p);
    }
  }

  std::map<std::string, KillTally> byPhase;
  KillTally total;
  for (const auto& point : points) {
    TempDir base;
    std::string phase;
    {
      KillableDaemon d(base.path(), cw.env());
      cw.throttle = true;
      if (point.onModulesManifest) cw.killOnModules = d.child().pid();
      const auto start = Clock::now();
      d.sendInstall(cw.w.address());
      bool finished = false;
      for (;;) {
        std::chrono::milliseconds wait = 120s;
        if (point.stage.empty() && !point.onModulesManifest) {
          wait = point.at - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          if (wait.count() <= 0) break;
        }
        auto msg = d.next(wait);
        if (!msg) {
          // Time is up, or the server killed it; otherwise the stage never came.
          EXPECT_TRUE(point.stage.empty()) << name << " " << point.describe() << ": no such stage";
          break;
        }
        if (KillableDaemon::isResponse(*msg)) {
          finished = true;
          break;
        }
        if (!point.stage.empty() && msg->value("type", "") == "progress" &&
            (*msg)["payload"].value("stage", "") == point.stage) {
          std::this_thread::sleep_for(point.delay);
          break;
        }
      }
      d.killAndDrain();
      cw.killOnModules = 0;
      phase = finished ? "(finished)" : d.phase;
    }
    cw.throttle = false;

    const auto dbPath = base.path() / "content.db";
    std::string problems;
    if (fs::exists(dbPath)) problems = databaseProblems(dbPath);
    EXPECT_EQ(problems, "") << name << " killed at " << point.describe() << " in " << phase;
    const auto part = sizeOr0(base.path() / "downloads" / "client.zip.part");
    const std::string after = finishAfterKill(cw, base.path(), part);
    EXPECT_EQ(after, "") << name << " killed at " << point.describe() << " in " << phase;

    // Engines and modules are unpacked aside and moved into place whole, so a
    // kill mid-extraction never leaves a partial tree that counts as installed.
    const bool engineWhole = engineFilesWhole(base.path());
    EXPECT_TRUE(engineWhole) << name << " killed at " << point.describe() << " in " << phase;
    const bool sound = problems.empty() && after.empty() && engineWhole;
    for (KillTally* t : {&byPhase[phase], &total}) {
      ++t->points;
      t->sound += sound ? 1 : 0;
      t->engineIncomplete += engineWhole ? 0 : 1;
    }
    std::printf("[crash] %s %-28s landed in %-20s zip part %8ju bytes: %s%s\n", name.c_str(),
                point.describe().c_str(), phase.c_str(), part, sound ? "sound" : "NOT SOUND",
                engineWhole ? "" : " (engine or module files incomplete)");
  }
  for (const auto& [phase, t] : byPhase) {
    std::printf("[crash] %s phase %-20s kills %3d sound %3d engine incomplete %3d\n", name.c_str(),
                phase.c_str(), t.points, t.sound, t.engineIncomplete);
  }
  std::printf("[crash] %s total kills %d sound %d engine incomplete %d (full install %lld ms)\n",
              name.c_str(), total.points, total.sound, total.engineIncomplete,
              static_cast<long long>(full.count()));
}

TEST(CrashSafetyE2E, ManifestInstallSurvivesSigkillAnywhere) {
  runFlow("manifest", true,
          {{.stage = "fetching-manifest"},
           {.stage = "downloading-content"},
           {.stage = "downloading-content", .delay = 400ms},
           {.stage = "processing-content"},
           {.stage = "installing-content"},
           {.stage = "ingesting"},
           {.stage = "downloading-engine", .delay = 100ms},
           {.onModulesManifest = true},
           {.stage = "extracting-engine"},
           {.stage = "downloading-modules", .delay = 50ms},
           {.stage = "extracting-content"}});
}

TEST(CrashSafetyE2E, ZipInstallSurvivesSigkillAnywhereAndResumes) {
  runFlow("zip", false,
          {{.stage = "downloading-content"},
           {.stage = "downloading-content", .delay = 400ms},
           {.stage = "downloading-content", .delay = 900ms},
           {.stage = "verifying"},
           {.stage = "ingesting"},
           {.stage = "ingesting", .delay = 60ms},
           {.onModulesManifest = true},
           {.stage = "downloading-engine", .delay = 100ms},
           {.stage = "extracting-engine"},
           {.stage = "extracting-content"}});
}

// An update whose materialization links or clones the previous tree's files,
// killed while it does, or while it takes them early during its download:
// the next daemon completes the new tree, the old tree keeps its own bytes
// (nothing was written through a link), and no early tree is left.
TEST(CrashSafetyE2E, UpdateReusingTheOldTreeSurvivesSigkill) {
  CrashWorld cw(true);
  cw.throttle = false;
  std::map<std::string, std::string> original;
  // The world's own download serves its current content, so the update can change it.
  cw.w.set([&] {
    original = cw.w.content;
    cw.w.build["manifest_download_url"] = cw.w.srv.url("/download");
    cw.w.build["manifest_hash"] = hashHexOf(cw.w.manifestText());
  });
  const auto setContent = [&](bool updated) {
    cw.w.set([&] {
      cw.w.content = original;
      int n = 0;
      for (auto& [path, data] : cw.w.content) {
        if (updated && path.starts_with("data/") && n++ % 100 == 0)
          data = noise(data.size(), 5000 + n);
      }
      cw.w.build["manifest_hash"] = hashHexOf(cw.w.manifestText());
    });
  };
  const std::pair<const char*, std::chrono::milliseconds> killPoints[] = {
      {"downloading-content", 0ms}, {"ingesting", 0ms},         {"extracting-content", 0ms},
      {"extracting-content", 40ms}, {"extracting-content", 120ms}};
  for (const auto& [stage, delay] : killPoints) {
    TempDir base;
    setContent(false);
    {
      KillableDaemon d(base.path(), cw.env());
      d.sendInstall(cw.w.address());
      auto resp = d.response(120s);
      ASSERT_TRUE(resp && (*resp)["ok"] == true) << (resp ? resp->dump() : "no response");
    }
    setContent(true);
    bool finished = false;
    {
      KillableDaemon d(base.path(), cw.env());
      d.sendInstall(cw.w.address());
      while (auto msg = d.next(120s)) {
        if ((finished = KillableDaemon::isResponse(*msg))) break;
        if ((*msg)["payload"].value("stage", "") == stage) {
          std::this_thread::sleep_for(delay);
          break;
        }
      }
      d.killAndDrain();
    }
    const std::string when = std::to_string(delay.count()) + "ms into " + stage;
    std::string log;
    EXPECT_EQ(finishAfterKill(cw, base.path(), 0, 2, &log), "") << "killed " << when;
    for (const auto& e : fs::directory_iterator(base.path() / "content-cache")) {
      EXPECT_FALSE(e.path().extension() == ".early") << e.path() << ", killed " << when;
    }
    // The update's version: 2, or 3 when 2 was under way at the kill. Then
    // the update was done again whole, files taken early included.
    const bool redone = fs::exists(base.path() / "content-cache/3");
    const fs::path newTree = base.path() / "content-cache" / (redone ? "3" : "2");
    if (redone) {
      EXPECT_NE(log.find("files taken early from version 1"), std::string::npos) << log;
    }
    int oldWrong = 0, linked = 0;
    for (const auto& [path, data] : original) {
      const fs::path oldFile = base.path() / "content-cache/1" / path;
      oldWrong += readFile(oldFile) != data;
      std::error_code ec;
      linked += fs::equivalent(oldFile, newTree / path, ec);
    }
    EXPECT_EQ(oldWrong, 0) << "killed " << when;
    // Hard links show as one file; clones (other file systems) do not.
    std::printf("[crash] update killed %s%s: %d of %zu files linked%s\n", when.c_str(),
                finished ? " (it had finished)" : "", linked, original.size(),
                redone ? ", redone by the next daemon" : "");
  }
}

}  // namespace
}  // namespace orvod::test
