// "getStatus" latency of the real daemon while an install runs at full speed
// on loopback, against the same query on an idle daemon measured in the same
// run. Queries go one after another for as long as the install runs; each is
// counted under the install stage that was current when it was sent.
//
//   ORVOD_BENCH_INSTALLS  installs to run (default 3)
//   ORVOD_BENCH_BIG_MB    size of the large file in the content (default 128)
//   ORVOD_BENCH_FILES     number of small files (default 2000, 32 KiB each)
#include "daemon_bench.h"

int main() {
  using namespace orvod::bench;
  using namespace std::chrono_literals;
  const int installs = static_cast<int>(std::max(1L, envLong("ORVOD_BENCH_INSTALLS", 3)));
  const std::size_t bigBytes = static_cast<std::size_t>(std::max(1L, envLong("ORVOD_BENCH_BIG_MB", 128))) << 20;
  const std::size_t files = static_cast<std::size_t>(std::max(1L, envLong("ORVOD_BENCH_FILES", 2000)));

  orvod::test::GameWorld w;
  Shape shape = manyFiles(w, files, 32 << 10);
  shape.files["big.bin"] = noise(bigBytes, 7);
  shape.name += " + one large file";
  useShape(w, shape);

  const Summary idle = idleRoundTrip(w, "getStatus", 50);
  std::vector<double> all;
  std::map<std::string, std::vector<double>> byStage;
  for (int i = 0; i < installs; ++i) {
    Session s(w);
    s.send(request(1, "install", w.address()));
    std::string stage = "(before the first progress line)";
    bool installDone = false;
    for (std::int64_t id = 100; !installDone; ++id) {
      const auto sent = s.send(request(id, "getStatus", w.address()));
      const std::string sentIn = stage;
      for (;;) {
        auto l = s.next(60s);
        if (!l) {
          std::fprintf(stderr, "no answer from the daemon\n");
          return 1;
        }
        if (!stageOf(l->msg).empty()) stage = stageOf(l->msg);
        if (l->msg.value("type", "") != "response") continue;
        if (l->msg.value("id", -1) == 1) {
          if (!l->msg.value("ok", false)) {
            std::fprintf(stderr, "install failed: %s\n", l->msg.dump().c_str());
            return 1;
          }
          installDone = true;  // this query's answer is still to come
          continue;
        }
        if (l->msg.value("id", -1) == id) {
          if (!installDone) {
            all.push_back(msBetween(sent, l->at));
            byStage[sentIn].push_back(all.back());
          }
          break;
        }
      }
    }
  }
  const Summary load = summarize(all);
  std::printf("getStatus while an install runs (%s):\n", shape.name.c_str());
  std::printf("  idle baseline: median %.2f ms, worst %.2f ms (%zu queries)\n", idle.median, idle.worst,
              idle.n);
  std::printf("  under load:    median %.2f ms (%.1fx idle), worst %.2f ms (%.1fx idle worst), %zu queries\n",
              load.median, load.median / idle.median, load.worst, load.worst / idle.worst, load.n);
  for (const auto& [stage, t] : byStage) {
    const Summary s = summarize(t);
    std::printf("    %-34s median %7.2f ms, worst %7.2f ms, %zu queries\n", stage.c_str(), s.median, s.worst, s.n);
  }
  return 0;
}
