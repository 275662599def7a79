// Shared pieces of the benchmarks that drive the real daemon: content shapes
// generated at run time, a loopback game server serving them (the tests'
// GameWorld), and a daemon session that timestamps every line it reads.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "e2e/game_world.h"

namespace orvod::bench {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// Incompressible bytes, and the daemon's request lines, as the tests make them.
using test::noise;
using test::request;

inline double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Shape {
  std::string name;
  std::map<std::string, std::string> files;
};

// `count` files of `each` bytes under "many/", plus the world's own files.
inline Shape manyFiles(const test::GameWorld& w, std::size_t count, std::size_t each) {
  Shape s{"many files (" + std::to_string(count) + " x " + std::to_string(each >> 10) + " KiB)",
          w.content};
  for (std::size_t i = 0; i < count; ++i) {
    s.files["many/f" + std::to_string(i) + ".bin"] = noise(each, static_cast<std::uint32_t>(i + 1));
  }
  return s;
}

// One file of `bytes` bytes, plus the world's own files.
inline Shape oneLargeFile(const test::GameWorld& w, std::size_t bytes) {
  Shape s{"one large file (" + std::to_string(bytes >> 20) + " MiB)", w.content};
  s.files["big.bin"] = noise(bytes, 7);
  return s;
}

// A zip of `files` made with Info-ZIP's zip, waiting as long as it takes
// (hundreds of MB take longer than the tests' helper allows).
inline std::string zipFiles(const std::filesystem::path& dir,
                            const std::map<std::string, std::string>& files) {
  const auto src = dir / "src";
  const auto zip = dir / "out.zip";
  std::filesystem::remove_all(src);
  std::filesystem::remove(zip);
  for (const auto& [rel, content] : files) test::writeFile(src / rel, content);
  const std::string cmd = "cd '" + src.string() + "' && zip -qr '" + zip.string() + "' .";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "zip failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  std::string out = test::readFile(zip);
  std::filesystem::remove_all(src);
  std::filesystem::remove(zip);
  return out;
}

// Serves `shape` as the client content (zip and manifest) and, with the
// engine's own file, as the engine archive.
inline void useShape(test::GameWorld& w, const Shape& shape) {
  const std::string client = zipFiles(w.work.path() / "client", shape.files);
  auto engineFiles = shape.files;
  engineFiles["Zendro.Client.dll"] = "engine";
  const std::string engine = zipFiles(w.work.path() / "engine", engineFiles);
  const std::string hash = test::sha256HexOf(client, w.work.path() / "scratch");
  w.set([&] {
    w.content = shape.files;
    w.clientZip = client;
    w.engineZip = engine;
    w.build["hash"] = hash;
  });
  w.publishEngine("1.0");
}

// One line of the daemon's output and when it was read.
struct Line {
  json msg;
  Clock::time_point at;
};

// A daemon on a fresh base directory, or on `baseDir` when one is given;
// every line read is kept with its time.
class Session {
 public:
  explicit Session(const test::GameWorld& w, const std::filesystem::path& baseDir = {})
      : proc(w.env(), "", baseDir) {}
  // Ends the daemon as the front end does when it quits: its input closes.
  bool quit() {
    proc.child().closeStdin();
    return proc.child().wait(std::chrono::seconds(60)).has_value();
  }

  Clock::time_point send(const json& request) {
    const auto t = Clock::now();
    proc.sendJson(request);
    return t;
  }
  // The next line, or nothing after `timeout`.
  std::optional<Line> next(std::chrono::milliseconds timeout) {
    auto m = proc.next(timeout);
    if (!m) return std::nullopt;
    lines.push_back({std::move(*m), Clock::now()});
    return lines.back();
  }
  // Reads until the response for `id`; nothing after `timeout`.
  std::optional<Line> responseFor(std::int64_t id,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(300)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto l = next(std::chrono::milliseconds(100));
      if (l && l->msg.value("type", "") == "response" && l->msg.value("id", -1) == id) return l;
    }
    return std::nullopt;
  }

  test::OrvodProcess proc;
  std::vector<Line> lines;
};

inline std::string stageOf(const json& m) {
  return m.value("type", "") == "progress" ? m["payload"].value("stage", "") : "";
}

// Idle round trip of `method` (no operation running): the baseline the
// figures are compared with.
inline Summary idleRoundTrip(const test::GameWorld& w, const std::string& method, int rounds) {
  Session s(w);
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto sent = s.send(request(1000 + i, method, w.address()));
    auto r = s.responseFor(1000 + i, std::chrono::seconds(30));
    if (r) t.push_back(msBetween(sent, r->at));
  }
  return summarize(t);
}

}  // namespace orvod::bench
