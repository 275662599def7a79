// Cancel latency of the real daemon: from writing the "cancel" line to
// reading the install's "aborted" response, with the cancel landing inside
// each stage of an install running at full speed on loopback: download,
// stream processing, ingestion, extraction and materialization. Two content
// shapes: many small files, and one very large file (generated at run time).
//
// Both shapes hold about a gigabyte by default, as a large game does, so that
// a cancel also meets that much already committed to the database (the one
// large file stays below SQLite's limit of 1,000,000,000 bytes per value).
//
// Per shape and install kind, one uncancelled install first measures how long
// each stage lasts; each round then cancels at a different point inside the
// stage. The baseline, measured in the same run, is the round trip of
// "cancel" while nothing runs. Goal: under one second in every stage.
//
//   ORVOD_BENCH_ROUNDS    cancels per stage and shape (default 5)
//   ORVOD_BENCH_BIG_MB    size of the large file (default 900)
//   ORVOD_BENCH_MANY_MB   size of all small files together (default 1024)
//   ORVOD_BENCH_FILES     number of small files (default 20000)
//   ORVOD_BENCH_SHAPE     "many" or "large" to run one shape only
#include <set>
#include <thread>

#include "daemon_bench.h"

namespace orvod::bench {
namespace {

using namespace std::chrono_literals;

struct StageCase {
  std::string name;
  bool manifest;                  // the manifest install (else the zip install)
  std::set<std::string> stages;  // progress stages that make up the stage
};

const std::vector<StageCase>& stageCases() {
  static const std::vector<StageCase> cases = {
      {"download", false, {"downloading-content"}},
      {"stream processing", true, {"processing-content", "installing-content"}},
      {"ingestion", false, {"ingesting"}},
      {"extraction", false, {"extracting-engine"}},
      {"materialization", false, {"extracting-content"}},
  };
  return cases;
}

// How long each stage of one uncancelled install lasts, by case name: from
// its first line to the first line of another stage.
std::map<std::string, double> stageDurations(const test::GameWorld& w, bool manifest) {
  Session s(w);
  s.send(request(1, "install", w.address()));
  auto done = s.responseFor(1);
  if (!done || !done->msg.value("ok", false)) {
    std::fprintf(stderr, "calibration install failed: %s\n", done ? done->msg.dump().c_str() : "no answer");
    std::exit(1);
  }
  std::map<std::string, double> out;
  for (const auto& c : stageCases()) {
    if (c.manifest != manifest) continue;
    std::optional<Clock::time_point> start;
    for (const auto& l : s.lines) {
      const bool in = c.stages.count(stageOf(l.msg)) != 0;
      if (!start && in) start = l.at;
      if (start && !in) {
        out[c.name] = msBetween(*start, l.at);
        break;
      }
    }
  }
  return out;
}

// One cancelled install: the cancel is sent `delayMs` after the stage's first
// line. Nothing when the stage was over by then (or the install finished).
std::optional<double> cancelOnce(const test::GameWorld& w, const StageCase& c, double delayMs) {
  Session s(w);
  s.send(request(1, "install", w.address()));
  std::optional<Clock::time_point> start;
  std::string current;
  while (!start) {
    auto l = s.next(300s);
    if (!l || l->msg.value("type", "") == "response") return std::nullopt;
    current = stageOf(l->msg);
    if (c.stages.count(current)) start = l->at;
  }
  const auto at = *start + std::chrono::microseconds(static_cast<long>(delayMs * 1000));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
    auto l = s.next(std::max(left, 0ms));
    if (l) {
      if (l->msg.value("type", "") == "response") return std::nullopt;
      if (!stageOf(l->msg).empty()) current = stageOf(l->msg);
      if (!c.stages.count(current)) return std::nullopt;
      continue;
    }
    if (Clock::now() >= at) break;
  }
  const auto sent = s.send(request(2, "cancel"));
  auto r = s.responseFor(1, 60s);
  if (!r) {
    std::fprintf(stderr, "%s: no answer to the install after the cancel\n", c.name.c_str());
    return std::nullopt;
  }
  if (r->msg.value("ok", true) || r->msg["error"].value("message", "") != "aborted") {
    return std::nullopt;  // it finished before the cancel arrived
  }
  return msBetween(sent, r->at);
}

}  // namespace
}  // namespace orvod::bench

int main() {
  using namespace orvod::bench;
  const int rounds = static_cast<int>(std::max(1L, envLong("ORVOD_BENCH_ROUNDS", 5)));
  const std::size_t bigBytes =
      static_cast<std::size_t>(std::max(1L, envLong("ORVOD_BENCH_BIG_MB", 900))) << 20;
  const std::size_t manyBytes =
      static_cast<std::size_t>(std::max(1L, envLong("ORVOD_BENCH_MANY_MB", 1024))) << 20;
  const std::size_t files =
      static_cast<std::size_t>(std::max(1L, envLong("ORVOD_BENCH_FILES", 20000)));

  orvod::test::GameWorld w;
  const Summary idle = idleRoundTrip(w, "cancel", 20);
  std::printf("cancel latency: \"cancel\" line to the install's \"aborted\" response, goal < 1000 ms\n");
  std::printf("baseline: \"cancel\" round trip while idle, median %.2f ms\n", idle.median);

  bool allUnder = true;
  const std::string only = std::getenv("ORVOD_BENCH_SHAPE") ? std::getenv("ORVOD_BENCH_SHAPE") : "";
  std::vector<Shape> shapes;
  if (only != "large") shapes.push_back(manyFiles(w, files, manyBytes / files));
  if (only != "many") shapes.push_back(oneLargeFile(w, bigBytes));
  for (const Shape& shape : shapes) {
    useShape(w, shape);
    for (bool manifest : {false, true}) {
      if (manifest) w.useManifest();
      const auto durations = stageDurations(w, manifest);
      for (const auto& c : stageCases()) {
        if (c.manifest != manifest) continue;
        const double d = durations.count(c.name) ? durations.at(c.name) : 0;
        std::vector<double> samples;
        int missed = 0;
        for (int k = 0; k < rounds; ++k) {
          const double delay = d * (k + 0.5) / rounds;
          if (auto ms = cancelOnce(w, c, delay)) {
            samples.push_back(*ms);
          } else {
            ++missed;
          }
        }
        const Summary s = summarize(samples);
        allUnder = allUnder && s.worst < 1000;
        std::printf("%-30s %-18s stage %8.1f ms | median %7.2f ms (%6.1fx baseline), worst %7.2f ms, "
                    "%zu samples%s\n",
                    shape.name.c_str(), c.name.c_str(), d, s.median, s.median / idle.median, s.worst,
                    s.n, missed ? (", " + std::to_string(missed) + " missed the stage").c_str() : "");
        std::fflush(stdout);
      }
      if (manifest) {
        w.setBuild("manifest_url", nullptr);
        w.setBuild("manifest_download_url", nullptr);
      }
    }
  }
  std::printf("every stage under one second: %s\n", allUnder ? "yes" : "NO");
  return 0;
}
