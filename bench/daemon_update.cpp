// An update as the player meets it: the real daemon's "install" of a build
// served on loopback (manifest install, engine and module included), then
// "update"s to builds in which 1% of the files changed, each timed from
// writing the request to reading its response, in the same running daemon.
// Goal: an update takes at most 5% of the fresh install's time.
//
// Unlike the content-install benchmark, which times the content steps
// alone, this counts everything the request does: the server's /info, the
// engine and module checks, the manifest, the download, the rows, the cull
// and the write-out of the new tree. The content is the content-install
// benchmark's synthetic game, served by the same loopback server (on
// processors apart from the daemon's where there are any: see
// ContentServer::placement()).
//
//   ORVOD_BENCH_FILES    number of files (default 20000)
//   ORVOD_BENCH_MB       their size together in MiB (default 1024)
//   ORVOD_BENCH_ROUNDS   updates (default 3)
//   ORVOD_BENCH_FRESH_DAEMON=1  each update in a daemon of its own, started
//                        on the same base directory after the last one quit
//                        and asked for the status first (untimed), as when
//                        the launcher has just been opened
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "content/content_stream.h"
#include "content_tree.h"
#include "daemon_bench.h"

namespace orvod::bench {
namespace {

using namespace std::chrono_literals;

// Publishes the manifest at `manifestPath`, served by `server`, as the
// server's build `version`.
void publish(test::GameWorld& w, const ContentServer& server,
             const std::filesystem::path& manifestPath, int version) {
  w.setBuild("manifest_url", server.url() + "/manifest");
  w.setBuild("manifest_download_url", server.url() + "/download");
  w.setBuild("manifest_hash", test::hashHexOf(test::readFile(manifestPath)));
  w.setBuild("version", std::to_string(version));
}

struct Timed {
  bool ok = false;
  double ms = 0;
  std::string stages;  // the first line of each stage, ms after the request
};

Timed timedRequest(Session& s, std::int64_t id, const std::string& method,
                   const std::string& address) {
  const std::size_t from = s.lines.size();
  const auto sent = s.send(request(id, method, address));
  auto r = s.responseFor(id, 600s);
  Timed out;
  if (!r) return out;
  out.ok = r->msg.value("ok", false);
  out.ms = msBetween(sent, r->at);
  std::string last;
  for (std::size_t i = from; i < s.lines.size(); ++i) {
    const std::string stage = stageOf(s.lines[i].msg);
    if (stage.empty() || stage == last) continue;
    last = stage;
    char buf[96];
    std::snprintf(buf, sizeof buf, " %s %.0f", stage.c_str(), msBetween(sent, s.lines[i].at));
    out.stages += buf;
  }
  if (!out.ok) std::fprintf(stderr, "%s failed: %s\n", method.c_str(), r->msg.dump().c_str());
  return out;
}

}  // namespace
}  // namespace orvod::bench

int main() {
  using namespace orvod::bench;
  const long files = std::max(4L, envLong("ORVOD_BENCH_FILES", 20000));
  const long totalBytes = std::max(1L, envLong("ORVOD_BENCH_MB", 1024)) << 20;
  const int rounds = static_cast<int>(std::max(1L, envLong("ORVOD_BENCH_ROUNDS", 3)));

  // The engine, the module and the server's /info come from the world; the
  // content, its own files among it, from the tree on disk.
  orvod::test::GameWorld w;
  const auto work = w.work.path() / "bench";
  const auto tree = work / "tree";
  const auto manifestPath = work / "manifest.txt";
  auto plan = planTree(files, totalBytes);
  const std::size_t generated = plan.size() - 3;  // the small files come first
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    writeFileBytes(tree / plan[i].path, plan[i].size, i);
    bytes += plan[i].size;
  }
  for (const auto& [path, data] : w.content) {
    orvod::test::writeFile(tree / path, data);
    plan.push_back({path, data.size()});
    bytes += data.size();
  }
  std::ofstream(manifestPath, std::ios::binary) << manifestOf(tree, plan);
  ContentServer server(work, tree, manifestPath, work / "served.log");
  publish(w, server, manifestPath, 1);

  // Warm caches, as for the daemon's reads, and the server's own throughput
  // on the whole download.
  {
    const std::string warm =
        "cd '" + tree.string() + "' && find . -type f -print0 | xargs -0 cat > /dev/null";
    std::string indices;
    for (std::uint32_t i = 0; i < plan.size(); ++i) orvod::test::putU32(indices, i);
    const auto body = work / "all-indices.bin";
    orvod::test::writeFile(body, indices);
    const std::string curl =
        "curl -s -o /dev/null --data-binary @'" + body.string() + "' " + server.url() + "/download";
    if (std::system(warm.c_str()) != 0) return 1;
    const auto start = Clock::now();
    if (std::system(curl.c_str()) != 0) return 1;
    std::printf(
        "files %zu, %.1f MiB; loopback server (%s): the whole download to curl -o /dev/null "
        "in %.2f s\n",
        plan.size(), static_cast<double>(bytes) / (1 << 20), server.placement(),
        msBetween(start, Clock::now()) / 1000);
  }

  // What earlier steps left dirty is written back outside every timing.
  if (std::system("sync") != 0) return 1;
  const bool fresh = envLong("ORVOD_BENCH_FRESH_DAEMON", 0) != 0;
  const auto base = work / "base";
  std::filesystem::create_directories(base);
  auto s = std::make_unique<Session>(w, base);
  const Timed full = timedRequest(*s, 1, "install", w.address());
  if (!full.ok) return 1;
  std::printf("install: %.2f s |%s\n", full.ms / 1000, full.stages.c_str());
  std::fflush(stdout);

  std::vector<double> updates;
  for (int round = 0; round < rounds; ++round) {
    // 1% of the small files change, a different 1% each round.
    std::size_t changed = 0, changedBytes = 0;
    for (std::size_t i = static_cast<std::size_t>(round); i < generated; i += 100) {
      writeFileBytes(tree / plan[i].path, plan[i].size, 1000000 * (round + 1) + i);
      ++changed;
      changedBytes += plan[i].size;
    }
    std::ofstream(manifestPath, std::ios::binary) << manifestOf(tree, plan);
    if (std::system("sync") != 0) return 1;
    publish(w, server, manifestPath, round + 2);
    const std::int64_t id = 2 + 2 * round;
    if (fresh) {
      if (!s->quit()) return 1;
      s = std::make_unique<Session>(w, base);
      if (!timedRequest(*s, id - 1, "getStatus", w.address()).ok) return 1;
    }
    const Timed u = timedRequest(*s, id, "update", w.address());
    if (!u.ok) return 1;
    updates.push_back(u.ms);
    std::printf("update %d (%zu files, %zu bytes changed): %.3f s = %.2f%% of the install |%s\n",
                round + 1, changed, changedBytes, u.ms / 1000, 100 * u.ms / full.ms,
                u.stages.c_str());
    std::fflush(stdout);
  }
  const Summary m = summarize(updates);
  std::printf("update%s, median of %zu: %.3f s = %.2f%% of the install's %.2f s (goal <= 5%%)\n",
              fresh ? " in a fresh daemon" : "", m.n, m.median / 1000, 100 * m.median / full.ms,
              full.ms / 1000);
  return 0;
}
