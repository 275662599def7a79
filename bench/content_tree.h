// The synthetic game the content benchmarks install, on disk, and the
// loopback server that streams it: many small files over nested directories
// and three large ones, a manifest of their digests, and the content
// download protocol (flags 0, raw records) read from the files as they are
// sent, so that the server holds no file whole and is not what limits a
// download.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "content/blake2b.h"
#include "core/strings.h"

namespace orvod::bench {

struct FileSpec {
  std::string path;
  std::size_t size;
};

// `files` files adding up to `totalBytes`: three large ones holding 30% of
// the bytes, the rest small, their sizes spread between 1 byte and twice
// their mean. The same arguments give the same plan.
inline std::vector<FileSpec> planTree(std::int64_t files, std::int64_t totalBytes) {
  std::vector<FileSpec> out;
  const std::int64_t large = totalBytes * 3 / 10 / 3;
  std::int64_t rest = totalBytes - 3 * large;
  const std::int64_t small = files - 3;
  std::mt19937_64 rng(42);
  const std::int64_t mean = rest / small;
  for (std::int64_t i = 0; i < small; ++i) {
    std::int64_t s = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * mean)) + 1;
    if (i + 1 == small) s = std::max<std::int64_t>(1, rest);
    s = std::min(s, std::max<std::int64_t>(1, rest));
    rest -= s;
    out.push_back({"dir" + std::to_string(i % 97) + "/sub" + std::to_string(i % 13) + "/file" +
                       std::to_string(i) + ".dat",
                   static_cast<std::size_t>(s)});
  }
  for (int i = 0; i < 3; ++i) {
    out.push_back({"big/asset" + std::to_string(i) + ".pak", static_cast<std::size_t>(large)});
  }
  return out;
}

// Writes `size` incompressible bytes, different for each seed, to `path`.
inline void writeFileBytes(const std::filesystem::path& path, std::size_t size,
                           std::uint64_t seed) {
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::uint64_t> block((size + 7) / 8);
  std::uint64_t s = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& w : block) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    w = s;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
}

// The content manifest of `files` under `root`, in the plan's order.
inline std::string manifestOf(const std::filesystem::path& root,
                              const std::vector<FileSpec>& files) {
  std::string text = "Zendro Content Manifest 1\n";
  for (const auto& f : files) {
    std::ifstream in(root / f.path, std::ios::binary);
    std::string data(f.size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    text += hexUpper(blake2b256(data)) + " " + f.path + "\n";
  }
  return text;
}

// Serves the manifest file at /manifest, a small document at /info and the
// files of `tree` the manifest lists at /download, reading the files afresh
// for every request (the manifest's list of paths again whenever the file
// changed); appends "<files> <bytes>\n" to `log` for every download. A
// python3 process, stopped with the object.
class ContentServer {
 public:
  ContentServer(const std::filesystem::path& work, const std::filesystem::path& tree,
                const std::filesystem::path& manifest, const std::filesystem::path& log) {
    const auto script = work / "server.py";
    const auto portFile = work / "port";
    std::ofstream(script) << kScript;
    const auto elsewhere = processorsApart();
    apart_ = elsewhere.has_value();
    pid_ = fork();
    if (pid_ == 0) {
#ifdef __linux__
      if (elsewhere) (void)sched_setaffinity(0, sizeof *elsewhere, &*elsewhere);
#endif
      execlp("python3", "python3", script.c_str(), tree.c_str(), manifest.c_str(), portFile.c_str(),
             log.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    while (!std::filesystem::exists(portFile)) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        std::fprintf(stderr, "the loopback content server (python3) did not start\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string port;
    std::ifstream(portFile) >> port;
    url_ = "http://127.0.0.1:" + port;
  }
  ~ContentServer() { stop(); }
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  const std::string& url() const { return url_; }
  // Where the server runs: on processors apart from the benchmark's own
  // (and so the install's), standing for another machine whose work is not
  // the install's, where the benchmark is confined to some of the
  // processors (taskset) and others are online; otherwise on the same ones.
  const char* placement() const {
    return apart_ ? "on processors apart from the install's" : "sharing the install's processors";
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static constexpr const char* kScript = R"PY(
import http.server, os, struct, sys
root, manifest, port_file, log = sys.argv[1:5]
cache = {}
def entries():
    # Parsed again only when the file changed: parsing 20,000 lines in
    # Python would otherwise add its time to every download.
    st = os.stat(manifest)
    key = (st.st_mtime_ns, st.st_size, st.st_ino)
    if cache.get("key") != key:
        lines = open(manifest, encoding="utf-8").read().split("\n")[1:]
        cache["paths"] = [l.split(" ", 1)[1] for l in lines if l]
        cache["key"] = key
    return cache["paths"]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def log_message(self, *a): pass
    def do_GET(self):
        # /info stands for the server's own description of its build, as
        # small; every other path is the manifest.
        data = b"{}" if self.path == "/info" else open(manifest, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        n = int(self.headers["Content-Length"])
        idx = struct.unpack("<%dI" % (n // 4), self.rfile.read(n))
        paths = entries()
        sizes = [os.path.getsize(os.path.join(root, paths[i])) for i in idx]
        self.send_response(200)
        self.send_header("Content-Length", str(4 + sum(4 + s for s in sizes)))
        self.end_headers()
        self.wfile.write(struct.pack("<I", 0))
        for i, s in zip(idx, sizes):
            self.wfile.write(struct.pack("<I", s))
            with open(os.path.join(root, paths[i]), "rb") as f:
                while True:
                    b = f.read(1 << 20)
                    if not b: break
                    self.wfile.write(b)
        with open(log, "a") as f: f.write("%d %d\n" % (len(idx), sum(sizes)))
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(port_file + ".tmp", "w").write(str(s.server_address[1]))
os.rename(port_file + ".tmp", port_file)
s.serve_forever()
)PY";

#ifdef __linux__
  static std::optional<cpu_set_t> processorsApart() {
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return std::nullopt;
    cpu_set_t others;
    CPU_ZERO(&others);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &others);
    }
    if (CPU_COUNT(&others) == 0) return std::nullopt;
    return others;
  }
#else
  static std::optional<int> processorsApart() { return std::nullopt; }
#endif

  pid_t pid_ = -1;
  std::string url_;
  bool apart_ = false;
};

}  // namespace orvod::bench
