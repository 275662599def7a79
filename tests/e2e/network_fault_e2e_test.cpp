// Installs through the real daemon while the loopback game server misbehaves
// at random: every install must end complete with exactly the served bytes,
// or with a clear error that leaves nothing half-installed behind, and a
// following install on a quiet network must then succeed.
//
// Knobs (environment): ORVOD_FAULT_TRIALS trials per flow (default 16),
// ORVOD_FAULT_SEED first seed (trial i uses seed + i), ORVOD_FAULT_RATE the
// chance that a request is disturbed (default 0.35), ORVOD_FAULT_WORKERS
// trials run side by side (default 3). A failing trial prints its seed;
// ORVOD_FAULT_SEED=<seed> ORVOD_FAULT_TRIALS=1 replays it; ORVOD_FAULT_VERBOSE=1
// prints every trial's faults and outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "fault_plan.h"
#include "game_world.h"
#include "sql/db.h"

namespace orvod::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs many seeded trials, each installing through a daemon while a fault plan alters the server's
// responses. Worker threads take trial numbers from a shared counter; each trial owns its world,
// plan and daemon, and stores its result in its own slot. Within a trial, content is published
// first, then faults are switched on for one request and off again before the results are judged.
// The checker compares the database and files with a record of everything published, and a failure
// text must match a known list. Tallies and test failures are produced after all the workers have
// joined.
std::uint64_t envU64(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}
// An unset or empty variable gives the fallback, but text that is not a number parses as 0, which
// here means a rate of zero.
double envDouble(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtod(v, nullptr) : fallback;
}

enum class Flow { Zip, Manifest };
std::string_view flowName(Flow f) { return f == Flow::Zip ? "zip" : "manifest"; }

// Unsound wins over the other two: any problem found makes an install unsound, whether it answered
// ok or with an error.
enum class Outcome { Complete, ClearError, Unsound };

// Kinds form a set, so the same kind injected twice into one install counts once in that kind's
// tally.
struct InstallRecord {
  std::set<FaultKind> kinds;  // empty: no fault was injected
  Outcome outcome = Outcome::Complete;
};

// Quiet installs get no record in installs, but what goes wrong in them still lands in problems.
struct TrialResult {
  std::uint64_t seed = 0;
  std::vector<InstallRecord> installs;  // the disturbed installs only
  std::vector<std::string> problems;    // non-empty: something unsound
  std::string log;                      // ORVOD_FAULT_VERBOSE=1: what happened
};

// Uses one draw per byte, so the length asked for also shifts every later random choice of the
// trial.
std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Failure texts an install may end with when the network misbehaves: each
// names what went wrong.
// Plain string checks rather than <regex>, whose GCC 12 instantiation trips
// a false -Wmaybe-uninitialized under the sanitizers.
bool allOf(std::string_view s, std::size_t n, bool (*pred)(char)) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// Whether `s` is `head`, then a rest that `rest` accepts.
bool startsThen(std::string_view s, std::string_view head,
                const std::function<bool(std::string_view)>& rest) {
  // substr cuts off at the end of a shorter string, so the comparison fails and the second substr,
  // which would throw past the end, is not reached.
  return s.substr(0, head.size()) == head && rest(s.substr(head.size()));
}
bool nonEmpty(std::string_view s) { return !s.empty(); }
// "<64 hex>, got <64 hex>"
bool twoDigests(std::string_view s) {
  // The length must be exactly 134: the first digest fills 0 to 63, the separator 64 to 69 and the
  // second digest starts at 70. Upper-case hex is refused.
  return s.size() == 64 + 6 + 64 && allOf(s.substr(0, 64), 64, isLowerHex) &&
         s.substr(64, 6) == ", got " && allOf(s.substr(70), 64, isLowerHex);
}

// Works as an allow-list: a text that matches no entry is reported as a problem, so a new or
// reworded daemon error needs an entry here.
bool isClearError(const std::string& message) {
  const std::string_view m = message;
  for (std::string_view exact : {"Manifest hash mismatch", "unexpected EOF", "EOF", "download failed"}) {
    if (m == exact) return true;
  }
  const auto threeDigits = [](std::string_view r) { return allOf(r, 3, isDigit); };
  const auto quotedTail = [](std::string_view r) { return !r.empty() && r.back() == '"'; };
  const auto statusThenText = [](std::string_view r) {
    // Needs three digits, a colon and a space; "503: " with nothing after it is accepted.
    return r.size() >= 5 && allOf(r.substr(0, 3), 3, isDigit) && r.substr(3, 2) == ": ";
  };
  // "<port>/<path>\": <error>"
  const auto urlThenError = [](std::string_view r) {
    // For `8080/client.zip": EOF` the slash is at 4, the digits before it are the port, and the
    // closing quote is at 15. The error then starts at 18, below the length of 21, so it is not
    // empty.
    const auto slash = r.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    for (char c : r.substr(0, slash)) {
      if (!isDigit(c)) return false;
    }
    const auto end = r.find("\": ", slash);
    return end != std::string_view::npos && end + 3 < r.size();
  };
  return startsThen(m, "Unexpected status: ", threeDigits) ||
         startsThen(m, "Zip hash mismatch. Expected ", twoDigests) ||
         startsThen(m, "Engine sha256 mismatch. Expected ", twoDigests) ||
         startsThen(m, "Module Robust sha256 mismatch. Expected ", twoDigests) ||
         startsThen(m, "Content hash mismatch for ", nonEmpty) ||
         startsThen(m, "Unknown manifest header: \"", quotedTail) ||
         startsThen(m, "server info HTTP ", statusThenText) || startsThen(m, "zstd: ", nonEmpty) ||
         startsThen(m, "Get \"http://127.0.0.1:", urlThenError) ||
         startsThen(m, "Post \"http://127.0.0.1:", urlThenError) ||
         startsThen(m, "invalid JSON: ", [](std::string_view) { return true; }) ||
         // The engine and module manifests are decoded whatever the status: an
         // error page that decodes as an empty manifest lists no version, one
         // that does not decode fails with the decoding error.
         startsThen(m, "Engine version ",
                    [](std::string_view r) { return r.ends_with(" not found in manifest"); }) ||
         startsThen(m, "cannot decode ", nonEmpty) ||
         startsThen(m, "parse error at ", [](std::string_view) { return true; });
}

// Reads the daemon's content.db and files and lists everything that is not
// as the server published it. `published`: manifest digest (upper-case hex)
// to the files of that version.
class BaseChecker {
 public:
  // The map is held by reference, so versions published after construction are known to the
  // checker; the map must outlive it.
  BaseChecker(const fs::path& base, const std::map<std::string, std::map<std::string, std::string>>& published)
      : base_(base), published_(published) {}

  // Versions in content.db: none under way, every one exactly as published.
  // Gives the id of the version with digest `want` (0 when absent).
  std::int64_t checkDb(const std::string& want, std::vector<std::string>& problems) {
    // No database is no problem in itself, as an early failure may leave none; the caller objects
    // to 0 only when the install answered ok.
    if (!fs::exists(base_ / "content.db")) return 0;
    auto conn = sql::Connection::open(base_ / "content.db");
    if (!conn.ok()) {
      problems.push_back("content.db does not open: " + conn.error().message());
      return 0;
    }
    auto versions = (*conn)->prepare("SELECT Id, Hash FROM ContentVersion ORDER BY Id");
    if (!versions.ok()) {
      problems.push_back("ContentVersion: " + versions.error().message());
      return 0;
    }
    std::int64_t found = 0;
    for (;;) {
      auto row = versions->step();
      if (!row.ok() || !*row) break;
      const std::int64_t id = versions->columnInt64(0);
      const std::string hex = hexUpper(versions->columnBlob(1));
      if (hex == std::string(64, '0')) {
        problems.push_back("version " + std::to_string(id) + " is still marked under way");
        continue;
      }
      // Older versions are checked as strictly as the wanted one, so an update that damages an
      // earlier version is caught too.
      auto it = published_.find(hex);
      if (it == published_.end()) {
        problems.push_back("version " + std::to_string(id) + " has a digest never published: " + hex);
        continue;
      }
      if (hex == want) found = id;
      checkFiles(**conn, id, it->second, problems);
      checkDependencies(**conn, id, problems);
    }
    return found;
  }

  // Goes from the published files to the directory: each must exist with the same bytes, while
  // other files there are not looked at.
  void checkCache(std::int64_t id, const std::map<std::string, std::string>& files,
                  std::vector<std::string>& problems) {
    const fs::path dir = base_ / "content-cache" / std::to_string(id);
    for (const auto& [path, bytes] : files) {
      if (!fs::exists(dir / path) || readFile(dir / path) != bytes) {
        problems.push_back("content-cache/" + std::to_string(id) + "/" + path + " differs");
      }
    }
  }

  // With mustExist false a missing file is fine, but one that is there must still be whole. That
  // is how half-written files are found after a failed install.
  void checkFile(const std::string& rel, const std::string& want, std::vector<std::string>& problems,
                 bool mustExist) {
    const fs::path p = base_ / rel;
    if (!fs::exists(p)) {
      if (mustExist) problems.push_back(rel + " is missing");
      return;
    }
    if (readFile(p) != want) problems.push_back(rel + " differs from what was served");
  }

 private:
  // Every published build needs the engine and the module its manifest.yml
  // names; a complete version must say so.
  void checkDependencies(sql::Connection& conn, std::int64_t id, std::vector<std::string>& problems) {
    auto module = conn.queryText(
        "SELECT ModuleVersion FROM ContentEngineDependency WHERE VersionId = ? AND ModuleName = ?", id,
        std::string("Robust"));
    auto engine = conn.queryText(
        "SELECT ModuleVersion FROM ContentEngineDependency WHERE VersionId = ? AND ModuleName = ?", id,
        std::string("Zendro"));
    if (!module.ok() || *module != std::optional<std::string>("1.0")) {
      problems.push_back("version " + std::to_string(id) + " does not record module Robust 1.0");
    }
    // Any engine version will do, because the trial may have moved the engine on between versions.
    if (!engine.ok() || !engine->has_value()) {
      problems.push_back("version " + std::to_string(id) + " does not record its engine");
    }
  }

  // Rebuilds the version as a map from path to bytes and compares it whole with the published one,
  // so missing, altered and extra files all count.
  void checkFiles(sql::Connection& conn, std::int64_t id, const std::map<std::string, std::string>& want,
                  std::vector<std::string>& problems) {
    auto rows = conn.prepare(
        "SELECT ContentManifest.Path, Content.Hash, Content.Data FROM ContentManifest "
        "JOIN Content ON Content.Id = ContentManifest.ContentId WHERE VersionId = ?");
    if (!rows.ok()) {
      problems.push_back("ContentManifest: " + rows.error().message());
      return;
    }
    rows->bindAll(id);
    std::map<std::string, std::string> got;
    for (;;) {
      auto row = rows->step();
      if (!row.ok() || !*row) break;
      const auto blob = rows->columnBlob(2);
      std::string data(blob.begin(), blob.end());
      // The hash is computed again from the stored bytes, so a row that disagrees with its own
      // hash is reported separately from a wrong file set.
      if (hexUpper(rows->columnBlob(1)) != hashHexOf(data)) {
        problems.push_back("content row of " + rows->columnText(0) + " does not match its hash");
      }
      got[rows->columnText(0)] = std::move(data);
    }
    // The detail is built only on a mismatch: published a and b against stored a and c gives "
    // missing b; extra c;".
    if (got != want) {
      std::string detail;
      for (const auto& [p, d] : want) {
        auto it = got.find(p);
        if (it == got.end()) detail += " missing " + p + ";";
        else if (it->second != d) detail += " wrong bytes in " + p + ";";
      }
      for (const auto& [p, d] : got) {
        if (!want.count(p)) detail += " extra " + p + ";";
      }
      problems.push_back("version " + std::to_string(id) + " files:" + detail);
    }
  }

  fs::path base_;
  const std::map<std::string, std::map<std::string, std::string>>& published_;
};

// Plays one seeded sequence of publications and installs against one daemon and one base
// directory. The random draws happen in a fixed order, so adding, removing or moving a draw
// changes what an existing seed replays.
class FaultTrial {
 public:
  // The unsigned product wraps around, which is well defined; seed 0 starts the generator at 1.
  FaultTrial(Flow flow, std::uint64_t seed, double rate)
      : flow_(flow), rng_(seed * 0x9E3779B97F4A7C15ull + 1), plan_(seed, rate) {
    result_.seed = seed;
    // Payloads big enough that cuts land in the middle of several reads.
    const std::string dll = randomBytes(rng_, 40'000 + rng_() % 160'000);
    const std::string mod = randomBytes(rng_, 10'000 + rng_() % 60'000);
    w_.set([&] {
      w_.content["blob/big.bin"] = randomBytes(rng_, 50'000 + rng_() % 250'000);
      w_.engineZip = zipOf(w_.work.path() / "engine", {{"Zendro.Client.dll", dll}});
      w_.moduleZip = zipOf(w_.work.path() / "module", {{"Robust.dll", mod}});
      // The digest is taken from the finished archive, so this must follow the line that builds
      // moduleZip.
      w_.modules["Robust"]["versions"]["1.0"]["platforms"]["osx-arm64"]["sha256"] =
          sha256HexOf(w_.moduleZip, w_.work.path() / "scratch");
    });
    engineDll_ = dll;
    moduleDll_ = mod;
    engineVersion_ = "1.0";
    w_.publishEngine(engineVersion_);
    // The flow is set up before the first publication, which computes the manifest digest.
    if (flow_ == Flow::Manifest) w_.useManifest();
    publishContent();
    w_.srv.setFilter([this](const RecordedRequest& req, ResponseSpec& spec) { plan_.apply(req, spec); });
    plan_.setVerifiedPaths({"/client.zip", "/engine.zip", "/robust.zip", "/manifest", "/download"});
    plan_.setResource([this](const std::string& path) {
      // The archive is copied under the lock, so the plan works on stable bytes even if a later
      // publication replaces it. Other paths give an empty string.
      std::lock_guard<std::mutex> lock(w_.mu);
      if (path == "/client.zip") return w_.clientZip;
      if (path == "/engine.zip") return w_.engineZip;
      if (path == "/robust.zip") return w_.moduleZip;
      return std::string();
    });
  }

  TrialResult run() {
    OrvodProcess proc(w_.env());
    BaseChecker check(proc.baseDir(), published_);
    // Sometimes start from a base that already holds an older version.
    if (rng_() % 3 == 0) {
      // In about one trial in three, a clean install followed by a new publication turns the first
      // disturbed install into an update.
      installAndCheck(proc, check, false);
      publishContent();
    }
    const int steps = 1 + static_cast<int>(rng_() % 3);
    // One to three disturbed installs, stopping at the first problem so that its report is not
    // followed by knock-on failures.
    for (int step = 0; step < steps && result_.problems.empty(); ++step) {
      // When neither draw hits, the same build is requested again, which covers repeating an
      // install that failed or had already finished.
      if (step > 0 && rng_() % 2 == 0) publishContent();
      if (step > 0 && rng_() % 4 == 0) bumpEngine();
      installAndCheck(proc, check, true);
    }
    // A quiet network must now finish the job, whatever the faults left.
    if (result_.problems.empty()) installAndCheck(proc, check, false);
    if (envU64("ORVOD_FAULT_VERBOSE", 0) == 1) {
      result_.log = "seed " + std::to_string(result_.seed) + ":\n" + log_;
    }
    return result_;
  }

 private:
  // A new content version: one file changed, sometimes one added.
  void publishContent() {
    // The generation goes into data/a.txt, so each publication differs from the one before. Extra
    // files stay in the content map, so later versions carry them too.
    ++generation_;
    w_.set([&] {
      w_.content["data/a.txt"] = "alpha " + std::to_string(generation_);
      if (rng_() % 2 == 0) {
        w_.content["data/extra" + std::to_string(generation_) + ".bin"] =
            randomBytes(rng_, 1 + rng_() % 30'000);
      }
      // The order matters: the archive is built from the content, its hash goes into the build,
      // and the digest comes from the manifest text of the same content.
      w_.clientZip = zipOf(w_.work.path() / "client", w_.content);
      w_.build["hash"] = sha256HexOf(w_.clientZip, w_.work.path() / "scratch");
      const std::string digest = hashHexOf(w_.manifestText());
      // Stores a copy under the digest, so later edits to the content leave the record of this
      // version as it was.
      published_[digest] = w_.content;
      currentDigest_ = digest;
      // The manifest hash is sometimes left for the daemon to learn.
      if (flow_ == Flow::Manifest && rng_() % 4 != 0) {
        w_.build["manifest_hash"] = digest;
      } else {
        // Erasing also drops the hash of the previous version, which would no longer match.
        w_.build.erase("manifest_hash");
      }
    });
  }

  // The first bump gives "1.1". The archive is not rebuilt, so each engine version holds the same
  // DLL. The engine is published before the build names it.
  void bumpEngine() {
    engineVersion_ = "1." + std::to_string(++engineBumps_);
    w_.publishEngine(engineVersion_);
    w_.setBuild("engine_version", engineVersion_);
  }

  // Performs one install and judges it. Faults are on only from just before the request until its
  // response or the timeout, so the checks and the next publication run with the plan off.
  void installAndCheck(OrvodProcess& proc, BaseChecker& check, bool faults) {
    plan_.setEnabled(faults);
    const int id = ++nextId_;
    proc.sendJson({{"id", id}, {"method", "install"}, {"args", {{"serverAddress", w_.address()}}}});
    auto resp = proc.responseFor(id, 180s);
    plan_.setEnabled(false);
    const auto injected = plan_.take();
    for (const auto& f : injected) log_ += "    " + f.what + "\n";

    std::vector<std::string> problems;
    const std::string label = faults ? "disturbed install" : "quiet install";
    std::string message;
    if (!resp) {
      problems.push_back(label + " got no response in time");
    } else if ((*resp)["ok"] == true) {
      const std::int64_t version = check.checkDb(currentDigest_, problems);
      if (version == 0) {
        problems.push_back(label + " answered ok but the current version is not in content.db");
      } else {
        // The cache is compared only after an ok answer; a failed install is judged by its
        // database, module and engine files.
        check.checkCache(version, published_.at(currentDigest_), problems);
      }
      check.checkFile("engines/" + engineVersion_ + "/Zendro.Client.dll", engineDll_, problems, true);
      // A modules manifest answered with "{}" (whatever the status) lists no
      // module, and a module the manifest does not list is skipped.
      const bool noModulesListed = std::any_of(injected.begin(), injected.end(), [](const auto& f) {
        return f.what.find("/modules.json: status ") != std::string::npos &&
               f.what.find(" \"{}\"") != std::string::npos;
      });
      // An empty module list excuses a missing module, but a module that is present must still
      // match.
      check.checkFile("modules/Robust/1.0/Robust.dll", moduleDll_, problems, !noModulesListed);
    } else {
      message = (*resp)["error"].value("message", "");
      if (!faults) problems.push_back("quiet install failed: " + message);
      // An empty message is refused here, because further down an empty message stands for a
      // completed install.
      if (message.empty() || message == "ok" || !isClearError(message)) {
        problems.push_back("unclear error: \"" + message + "\"");
      }
      (void)check.checkDb(currentDigest_, problems);
      check.checkFile("modules/Robust/1.0/Robust.dll", moduleDll_, problems, false);
    }
    // Looks at every engine version published so far: after two bumps that is 1.0, 1.1 and 1.2.
    // Any of them may be absent, but none may be damaged.
    for (int v = 0; v <= engineBumps_; ++v) {
      const std::string ev = v == 0 ? "1.0" : "1." + std::to_string(v);
      check.checkFile("engines/" + ev + "/Zendro.Client.dll", engineDll_, problems, false);
    }
    log_ += "  " + label + ": " + (message.empty() ? "ok" : message) + "\n";

    if (faults) {
      InstallRecord rec;
      for (const auto& f : injected) rec.kinds.insert(f.kind);
      // Problems are tested first, so an error with an empty message counts as unsound and not as
      // complete.
      rec.outcome = !problems.empty() ? Outcome::Unsound
                    : message.empty() ? Outcome::Complete
                                      : Outcome::ClearError;
      result_.installs.push_back(rec);
    }
    // The report carries the log of the whole trial up to now, since the cause may lie in an
    // earlier install on the same base.
    if (!problems.empty()) {
      std::string all = "seed " + std::to_string(result_.seed) + " (" + std::string(flowName(flow_)) +
                        " flow; replay with ORVOD_FAULT_SEED=" + std::to_string(result_.seed) +
                        " ORVOD_FAULT_TRIALS=1):\n" + log_;
      for (const auto& p : problems) all += "  PROBLEM: " + p + "\n";
      all += "  daemon log:\n" + proc.child().stderrText();
      result_.problems.push_back(all);
    }
  }

  Flow flow_;
  std::mt19937_64 rng_;
  FaultPlan plan_;
  // Declared after the plan and so destroyed before it; the server in this world calls into the
  // plan through the filter.
  GameWorld w_;
  TrialResult result_;
  std::map<std::string, std::map<std::string, std::string>> published_;
  std::string currentDigest_;
  std::string engineDll_, moduleDll_, engineVersion_;
  std::string log_;
  int generation_ = 0;
  int engineBumps_ = 0;
  // Increased before use, so ids start at 1 and each response can be matched to its own request.
  int nextId_ = 0;
};

struct Tally {
  int complete = 0, clearError = 0, unsound = 0;
  void add(Outcome o) {
    (o == Outcome::Complete ? complete : o == Outcome::ClearError ? clearError : unsound)++;
  }
  int total() const { return complete + clearError + unsound; }
};

std::string tallyLine(const std::string& label, const Tally& t) {
  std::ostringstream out;
  out << "  " << label << ": " << t.total() << " installs, " << t.complete << " complete, "
      << t.clearError << " clear error, " << t.unsound << " unsound\n";
  return out.str();
}

void runFlow(Flow flow) {
  const std::uint64_t trials = envU64("ORVOD_FAULT_TRIALS", 16);
  const std::uint64_t firstSeed = envU64("ORVOD_FAULT_SEED", 20261216);
  const double rate = envDouble("ORVOD_FAULT_RATE", 0.35);
  // At least one worker, as a setting of 0 would run no trial and the test would pass.
  const std::uint64_t workers = std::max<std::uint64_t>(1, envU64("ORVOD_FAULT_WORKERS", 3));

  // All slots exist before the threads start, so each worker writes to a different element and the
  // vector needs no lock.
  std::vector<TrialResult> results(trials);
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> pool;
  // No more threads than trials: 3 workers for 2 trials start 2 threads.
  for (std::uint64_t i = 0; i < std::min(workers, trials); ++i) {
    pool.emplace_back([&] {
      // The atomic increment gives each number to one worker. With 16 trials the numbers 0 to 15
      // are run, and a worker that draws 16 or more stops.
      for (std::uint64_t t; (t = next++) < trials;) {
        results[t] = FaultTrial(flow, firstSeed + t, rate).run();
      }
    });
  }
  for (auto& t : pool) t.join();

  Tally all;
  std::map<FaultKind, Tally> byKind;
  Tally undisturbed;
  for (const auto& r : results) {
    for (const auto& install : r.installs) {
      all.add(install.outcome);
      if (install.kinds.empty()) undisturbed.add(install.outcome);
      // An install with two kinds of fault counts under both, so the lines per kind may add up to
      // more than the overall total.
      for (FaultKind k : install.kinds) byKind[k].add(install.outcome);
    }
    // Failures are raised here, after the join, so they come out in seed order and not mixed
    // between threads.
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    std::cout << r.log;
  }
  // The range includes both ends: 16 trials from seed 100 are shown as 100..115.
  std::string report = "network-fault trials, " + std::string(flowName(flow)) + " flow: " +
                       std::to_string(trials) + " trials, seeds " + std::to_string(firstSeed) +
                       ".." + std::to_string(firstSeed + trials - 1) + "\n" +
                       tallyLine("all disturbed installs", all) +
                       tallyLine("no fault drawn", undisturbed);
  for (FaultKind k : kAllFaultKinds) {
    // count is asked first because operator[] would add an empty tally for a kind that was not
    // drawn.
    if (byKind.count(k)) report += tallyLine("with " + std::string(faultName(k)), byKind[k]);
  }
  std::cout << report << std::flush;
  // Counts disturbed installs only; a quiet install that went wrong has already failed the test
  // through its problem text.
  EXPECT_EQ(all.unsound, 0);
}

TEST(NetworkFaultE2E, ZipInstallsEndCompleteOrWithAClearError) { runFlow(Flow::Zip); }

TEST(NetworkFaultE2E, ManifestInstallsEndCompleteOrWithAClearError) { runFlow(Flow::Manifest); }

}  // namespace
}  // namespace orvod::test
