// The content install on a synthetic build served on loopback, against the
// same work done by standard tools in the same run, on warm caches and with
// what each earlier step wrote flushed before the next is timed:
//   manifest install + materialization  vs  curl of the same response to a
//     file, b2sum over every file, cp -r of the tree (goal <= 1.3x);
//   its download phase (first "downloading-content" to first
//     "processing-content")  vs  curl -o of the same response, timed just
//     before the install (goal: at least curl's throughput);
//   incremental install after 1% of the files changed: bytes requested equal
//     the changed files' bytes, time <= 5% of the full install's from the
//     install call on, the service open and the server asked once as in a
//     running daemon (each whole child process is printed too), and the
//     disk newly allocated under content-cache within 10% of the changed
//     bytes (directories counted apart, as metadata);
//   zip ingestion + materialization  vs  unzip -p | b2sum plus cp -r
//     (goal <= 1.2x).
// Each install runs in a child process, whose peak anonymous memory (heap
// and SQLite's page cache; the database's memory map is file-backed) is
// sampled from /proc (goal <= 128 MiB whatever the largest file's size).
// The loopback server's own throughput (curl to /dev/null) is printed in
// every run, to show it is not what limits the install; the server stands
// for another machine, on processors apart from the benchmark's where there
// are any (run under taskset, see ContentServer::placement()).
//
// The manifest install, its baselines and the incremental install are
// measured ORVOD_BENCH_ROUNDS times (default 3), each round on a database of
// its own; every figure is printed per round and as the median of the
// rounds, as this machine's noise would otherwise decide a single figure.
//
// Scale: ORVOD_BENCH_FILES (default 20000) files of ORVOD_BENCH_MB (default
// 1024) MiB in all, many small and three large. ORVOD_BENCH_KEEP=1 keeps the
// scratch directory.
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/service.h"
#include "content/blake2b.h"
#include "content/content_build.h"
#include "content/content_db.h"
#include "content/manifest_install.h"
#include "content/materialize.h"
#include "content/zip_install.h"
#include "download/get_with_retry.h"
#include "bench_figures.h"
#include "content_tree.h"

namespace fs = std::filesystem;
using orvod::bench::envLong;
using orvod::bench::FileSpec;
using orvod::bench::manifestOf;
using orvod::bench::planTree;
using orvod::bench::summarize;
using orvod::bench::writeFileBytes;
using Clock = std::chrono::steady_clock;

namespace {

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Writes back what earlier steps left dirty, outside every timing: a step
// would otherwise pay for the writeback (and throttling) of the step before.
void settle() { run("sync"); }

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  long maxRssKiB = 0;
  // Sampled peaks of the two parts of RSS: anonymous memory (heap, SQLite's
  // page cache) and file-backed pages (the database's memory map).
  long maxAnonKiB = 0;
  long maxFileKiB = 0;
};

// "RssAnon:" and "RssFile:" of /proc/<pid>/status, in KiB.
std::pair<long, long> rssParts(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long anon = 0, file = 0;
  while (in >> key) {
    if (key == "RssAnon:") in >> anon;
    if (key == "RssFile:") in >> file;
    in.ignore(1 << 10, '\n');
  }
  return {anon, file};
}

// Runs `body` in a child process; its time and peak RSS.
ChildRun inChild(const std::function<bool()>& body) {
  // The child holds the write end of a pipe until it ends: the wait between
  // two samples of its memory ends at once when it does, so that the time
  // is not up to one pause between samples too long.
  int ended[2];
  if (::pipe(ended) != 0) std::abort();
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(ended[0]);
    _exit(body() ? 0 : 1);
  }
  ::close(ended[1]);
  ChildRun out;
  int status = 0;
  struct rusage ru {};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &ru);
    if (done == pid) break;
    const auto [anon, file] = rssParts(pid);
    out.maxAnonKiB = std::max(out.maxAnonKiB, anon);
    out.maxFileKiB = std::max(out.maxFileKiB, file);
    pollfd end{.fd = ended[0], .events = POLLIN, .revents = 0};
    if (::poll(&end, 1, 5) > 0) {
      // Ended (the pipe is closed): only the reaping is left.
      (void)wait4(pid, &status, 0, &ru);
      break;
    }
  }
  ::close(ended[0]);
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.seconds = seconds(start);
  out.maxRssKiB = ru.ru_maxrss;
  return out;
}

// The time of the first event of each progress stage, since the service
// was made; events come from several threads.
struct StageTimes {
  std::mutex mu;
  std::vector<std::pair<std::string, double>> first;
  double at(const std::string& stage) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [name, t] : first) {
      if (name == stage) return t;
    }
    return -1;
  }
};

std::unique_ptr<orvod::Service> newService(const fs::path& base, StageTimes* times = nullptr) {
  auto svc =
      orvod::newService(base, [times, start = Clock::now()](const orvod::ProgressPayload& p) {
        if (times == nullptr) return;
        std::lock_guard<std::mutex> lock(times->mu);
        for (const auto& seen : times->first) {
          if (seen.first == p.stage) return;
        }
        times->first.emplace_back(p.stage, seconds(start));
      });
  if (auto err = orvod::ensureDb(*svc); !err.ok()) {
    std::fprintf(stderr, "ensureDb: %s\n", err.message().c_str());
    return nullptr;
  }
  return svc;
}

// Disk blocks allocated under `root`, each inode counted once (a hard link
// to a file already counted adds nothing), regular files and directories
// apart.
struct Allocated {
  std::int64_t files = 0;
  std::int64_t dirs = 0;
};
Allocated allocatedUnder(const fs::path& root) {
  Allocated out;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) {
      continue;
    }
    (S_ISDIR(st.st_mode) ? out.dirs : out.files) += static_cast<std::int64_t>(st.st_blocks) * 512;
  }
  return out;
}

// One round's figures: the baselines, the full manifest install and the
// incremental install after 1% of the files changed.
struct Round {
  double responseMiB = 0, serverSeconds = 0, curlSeconds = 0, baseline = 0, adjacentCurl = 0;
  ChildRun full;
  double fullDownload = 0, fullCall = 0;
  ChildRun incremental;
  double incrementalCall = 0;
  std::size_t changedBytes = 0, requested = 0, count = 0;
  Allocated newlyAllocated;
};

}  // namespace

int main() {
  const std::int64_t files = envLong("ORVOD_BENCH_FILES", 20000);
  const std::int64_t totalBytes = static_cast<std::int64_t>(envLong("ORVOD_BENCH_MB", 1024)) << 20;
  const int rounds = static_cast<int>(std::max(1L, envLong("ORVOD_BENCH_ROUNDS", 3)));
  char tmpl[] = "/tmp/orvod-bench-content-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path work = tmpl;
  const fs::path tree = work / "tree";
  const auto plan = planTree(files, totalBytes);
  std::size_t largest = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    writeFileBytes(tree / plan[i].path, plan[i].size, i);
    largest = std::max(largest, plan[i].size);
  }
  const fs::path manifestPath = work / "manifest.txt";
  const auto writeManifest = [&] {
    std::ofstream(manifestPath, std::ios::binary) << manifestOf(tree, plan);
  };
  writeManifest();

  const fs::path logFile = work / "served.log";
  orvod::bench::ContentServer server(work, tree, manifestPath, logFile);
  const std::string base = server.url();

  const auto buildNow = [&] {
    std::ifstream in(manifestPath, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return orvod::ContentBuild{.manifestUrl = base + "/manifest",
                               .manifestDownloadUrl = base + "/download",
                               .manifestHash = orvod::hexUpper(orvod::blake2b256(text)),
                               .engineVersion = "1.0"};
  };
  orvod::InstallServices services;

  {
    std::string body;
    for (std::uint32_t i = 0; i < plan.size(); ++i)
      body.append(reinterpret_cast<const char*>(&i), 4);
    std::ofstream(work / "all-indices.bin", std::ios::binary) << body;
  }
  const std::string post =
      "--data-binary @'" + (work / "all-indices.bin").string() + "' " + base + "/download";
  const fs::path childTimes = work / "child-seconds";
  // A manifest install and its write-out into `daemonBase` in a child
  // process, printing the time of each step (opening the service and its
  // database with a first request to the server, the install, the write-out,
  // closing them) and the first event of each stage. The download phase's
  // length and the time from the install call to the end of the write-out
  // (the service and its database open and the server asked once already,
  // as in a running daemon) go to `childTimes`.
  const auto installAndMaterialize = [&](const fs::path& daemonBase, const char* label) {
    // What the server's own description of the build gives, as a daemon
    // has it before it installs: not the install's work.
    const orvod::ContentBuild build = buildNow();
    return inChild([&] {
      StageTimes times;
      const auto opening = Clock::now();
      auto svc = newService(daemonBase, &times);
      if (!svc) return false;
      // A daemon has asked the server for its build (its "getStatus") before
      // it installs: its HTTP stack is set up and connected by then.
      if (auto err = orvod::getWithRetry(svc->ops(), base + "/info",
                                         {.decode = [](orvod::Result<std::string>) {
                                           return orvod::Error();
                                         }});
          !err.ok()) {
        std::fprintf(stderr, "GET /info: %s\n", err.message().c_str());
        return false;
      }
      const double open = seconds(opening);
      const auto t0 = Clock::now();
      auto id = orvod::installFromManifest(svc->contentSite(), build, services);
      if (!id.ok()) {
        std::fprintf(stderr, "install: %s\n", id.error().message().c_str());
        return false;
      }
      const double install = seconds(t0);
      const auto t1 = Clock::now();
      const bool ok =
          materializeAllContent(svc->ops(), svc->db(), svc->materializeLocks(), *id,
                                svc->contentCacheDir / std::to_string(*id), svc->contentCacheDir,
                                &svc->earlyTakes())
              .ok();
      const double materialize = seconds(t1);
      const auto closing = Clock::now();
      svc.reset();
      std::printf(
          "  (%s %.3fs, materialize %.3fs; service opened and the server asked in %.3fs, closed in "
          "%.3fs) first events:",
          label, install, materialize, open, seconds(closing));
      for (const auto& [stage, t] : times.first) std::printf(" %s %.3fs", stage.c_str(), t);
      std::printf("\n");
      std::fflush(stdout);
      std::ofstream(childTimes) << times.at("processing-content") - times.at("downloading-content")
                                << ' ' << install + materialize;
      return ok;
    });
  };

  std::vector<Round> done;
  for (int r = 0; r < rounds; ++r) {
    Round out;
    std::printf("round %d\n", r + 1);
    std::fflush(stdout);
    // Baseline: the same response by curl, b2sum of every file, cp -r, on
    // warm caches for both sides (the tree's pages, the server's reads).
    run("cd '" + tree.string() + "' && find . -type f -print0 | xargs -0 cat > /dev/null");
    // The server's own throughput, which bounds any download from it.
    const auto serverStart = Clock::now();
    run("curl -s -o /dev/null " + post);
    out.serverSeconds = seconds(serverStart);
    settle();
    const auto curlStart = Clock::now();
    run("curl -s -o '" + (work / "baseline.bin").string() + "' " + post);
    out.curlSeconds = seconds(curlStart);
    settle();
    const auto baseStart = Clock::now();
    run("cd '" + tree.string() + "' && find . -type f -print0 | xargs -0 b2sum -l 256 > /dev/null");
    run("cp -r '" + tree.string() + "' '" + (work / "copy").string() + "'");
    out.baseline = out.curlSeconds + seconds(baseStart);
    out.responseMiB = static_cast<double>(fs::file_size(work / "baseline.bin")) / (1 << 20);
    fs::remove(work / "baseline.bin");
    run("rm -rf '" + (work / "copy").string() + "'");

    // The download phase's own baseline, timed next to the install so that
    // both meet the machine in the same state.
    settle();
    const auto adjacentStart = Clock::now();
    run("curl -s -o '" + (work / "adjacent.bin").string() + "' " + post);
    out.adjacentCurl = seconds(adjacentStart);
    fs::remove(work / "adjacent.bin");
    settle();
    const fs::path daemonBase = work / ("base" + std::to_string(r));
    out.full = installAndMaterialize(daemonBase, "install");
    std::ifstream(childTimes) >> out.fullDownload >> out.fullCall;

    // Incremental: 1% of the small files change, a different 1% each round.
    for (std::size_t i = static_cast<std::size_t>(r); i + 3 < plan.size(); i += 100) {
      writeFileBytes(tree / plan[i].path, plan[i].size, 1000000 * (r + 1) + i);
      out.changedBytes += plan[i].size;
    }
    writeManifest();
    fs::remove(logFile);
    const Allocated before = allocatedUnder(daemonBase / "content-cache");
    settle();
    out.incremental = installAndMaterialize(daemonBase, "incremental install");
    double incrementalDownload = 0;
    std::ifstream(childTimes) >> incrementalDownload >> out.incrementalCall;
    const Allocated after = allocatedUnder(daemonBase / "content-cache");
    out.newlyAllocated = {after.files - before.files, after.dirs - before.dirs};
    std::ifstream(logFile) >> out.count >> out.requested;
    if (std::getenv("ORVOD_BENCH_KEEP") == nullptr) fs::remove_all(daemonBase);
    std::printf(
        "  baseline %.2fs (curl -o %.2fs, server to /dev/null %.2fs), install %.2fs = %.2f x; "
        "download phase %.2fs = %.2f x curl -o's throughput; incremental from the call %.3fs = "
        "%.1f%% (whole child %.3fs = %.1f%%); new disk %.3f x the changed bytes; anonymous "
        "memory %.1f MiB\n",
        out.baseline, out.curlSeconds, out.serverSeconds, out.full.seconds,
        out.full.seconds / out.baseline, out.fullDownload,
        out.fullDownload > 0 ? out.adjacentCurl / out.fullDownload : 0.0, out.incrementalCall,
        100 * out.incrementalCall / out.fullCall, out.incremental.seconds,
        100 * out.incremental.seconds / out.full.seconds,
        static_cast<double>(out.newlyAllocated.files) / static_cast<double>(out.changedBytes),
        std::max(out.full.maxAnonKiB, out.incremental.maxAnonKiB) / 1024.0);
    std::fflush(stdout);
    done.push_back(out);
    if (!out.full.ok || !out.incremental.ok) break;
  }

  // Zip: ingestion of the same files plus materialization.
  const fs::path zip = work / "client.zip";
  run("cd '" + tree.string() + "' && zip -q -1 -r '" + zip.string() + "' .");
  settle();
  const auto zipBaseStart = Clock::now();
  run("unzip -p '" + zip.string() + "' | b2sum -l 256 > /dev/null");
  run("cp -r '" + tree.string() + "' '" + (work / "copy").string() + "'");
  const double zipBaseline = seconds(zipBaseStart);
  settle();
  const auto zipRun = inChild([&] {
    auto svc = newService(work / "zipbase");
    if (!svc) return false;
    auto id = orvod::createContentVersion(svc->db(), {}, "", "");
    if (!id.ok()) return false;
    const auto t0 = Clock::now();
    auto ingest = orvod::ingestZipIntoDb(svc->contentSite(), *id, zip);
    const double ingestSeconds = seconds(t0);
    const auto t1 = Clock::now();
    const bool ok =
        ingest.ok() && materializeAllContent(svc->ops(), svc->db(), svc->materializeLocks(), *id,
                                             svc->contentCacheDir / std::to_string(*id))
                           .ok();
    std::printf("  (zip ingestion %.2fs, materialize %.2fs)\n", ingestSeconds, seconds(t1));
    std::fflush(stdout);
    return ok;
  });

  server.stop();

  // Medians over the rounds.
  const auto median = [&](const std::function<double(const Round&)>& of) {
    std::vector<double> v;
    for (const auto& r : done) v.push_back(of(r));
    return summarize(v).median;
  };
  bool fullOk = true, incrementalOk = true;
  for (const auto& r : done) {
    fullOk = fullOk && r.full.ok;
    incrementalOk = incrementalOk && r.incremental.ok;
  }
  const double anonGoal = 128;
  // The largest of a figure in KiB over the rounds, in MiB.
  const auto worstOf = [&](const std::function<long(const Round&)>& of) {
    long most = 0;
    for (const auto& r : done) most = std::max(most, of(r));
    return most / 1024.0;
  };
  const Round& last = done.back();
  std::printf("files %lld, %lld MiB, largest %.1f MiB; medians of %zu rounds\n",
              static_cast<long long>(plan.size()), static_cast<long long>(totalBytes >> 20),
              static_cast<double>(largest) / (1 << 20), done.size());
  std::printf(
      "loopback server (%s): %.1f MiB in %.2fs = %.0f MiB/s to curl -o /dev/null; curl -o "
      "file %.2fs\n",
      server.placement(), last.responseMiB, median([](const Round& r) { return r.serverSeconds; }),
      median([](const Round& r) { return r.responseMiB / r.serverSeconds; }),
      median([](const Round& r) { return r.curlSeconds; }));
  std::printf(
      "manifest install: %s %.2fs, baseline %.2fs, ratio %.2f (goal <= 1.3); peak anonymous "
      "memory %.1f MiB at most (goal <= %.0f; file-backed %.1f MiB, peak RSS %.1f MiB)\n",
      fullOk ? "ok" : "FAILED", median([](const Round& r) { return r.full.seconds; }),
      median([](const Round& r) { return r.baseline; }),
      median([](const Round& r) { return r.full.seconds / r.baseline; }),
      worstOf([](const Round& r) { return r.full.maxAnonKiB; }), anonGoal,
      worstOf([](const Round& r) { return r.full.maxFileKiB; }),
      worstOf([](const Round& r) { return r.full.maxRssKiB; }));
  std::printf(
      "download phase: %.2fs vs curl -o just before it %.2fs = %.2f x curl's throughput (goal "
      ">= 1.0)\n",
      median([](const Round& r) { return r.fullDownload; }),
      median([](const Round& r) { return r.adjacentCurl; }), median([](const Round& r) {
        return r.fullDownload > 0 ? r.adjacentCurl / r.fullDownload : 0.0;
      }));
  // The goal is the update as a running daemon serves it: from the install
  // call on, the service and its database open. The whole child adds what a
  // daemon pays once in its life, not once per update: opening and closing
  // the service (the closing checkpoint of SQLite's log) and the process's
  // start and exit.
  std::printf(
      "incremental: %s %.3fs from the install call = %.1f%% of full's %.2fs (goal <= 5%%); last "
      "round %zu files, %zu bytes requested, %zu changed\n",
      incrementalOk ? "ok" : "FAILED", median([](const Round& r) { return r.incrementalCall; }),
      median([](const Round& r) { return 100 * r.incrementalCall / r.fullCall; }),
      median([](const Round& r) { return r.fullCall; }), last.count, last.requested,
      last.changedBytes);
  std::printf(
      "incremental as a whole child process (also opening and closing the service, and the "
      "process's start and exit): %.3fs = %.1f%% of full's %.2fs\n",
      median([](const Round& r) { return r.incremental.seconds; }),
      median([](const Round& r) { return 100 * r.incremental.seconds / r.full.seconds; }),
      median([](const Round& r) { return r.full.seconds; }));
  std::printf(
      "incremental disk: %.3f x the changed bytes newly allocated in files (goal <= 1.10), "
      "plus %.0f bytes in directories; peak anonymous memory %.1f MiB at most\n",
      median([](const Round& r) {
        return static_cast<double>(r.newlyAllocated.files) / static_cast<double>(r.changedBytes);
      }),
      median([](const Round& r) { return static_cast<double>(r.newlyAllocated.dirs); }),
      worstOf([](const Round& r) { return r.incremental.maxAnonKiB; }));
  std::printf(
      "zip install: %s %.2fs, baseline %.2fs, ratio %.2f (goal <= 1.2); peak anonymous "
      "memory %.1f MiB (goal <= %.0f; file-backed %.1f MiB, peak RSS %.1f MiB)\n",
      zipRun.ok ? "ok" : "FAILED", zipRun.seconds, zipBaseline, zipRun.seconds / zipBaseline,
      zipRun.maxAnonKiB / 1024.0, anonGoal, zipRun.maxFileKiB / 1024.0, zipRun.maxRssKiB / 1024.0);
  if (std::getenv("ORVOD_BENCH_KEEP") == nullptr) fs::remove_all(work);
  return fullOk && incrementalOk && zipRun.ok ? 0 : 1;
}
