// "getStatus" latency for an installed build, in process, against a status
// record served on loopback by a small Python server, with the bare GET of
// the same record measured in the same run as the baseline:
//   installed build: median GetStatus / median GET of /info;
//   unreachable address (nothing listens, the info proxy refuses too): the
//     median absolute time, which must stay far below any network time-out,
//     and its ratio to the same baseline.
// ORVOD_BENCH_ROUNDS (default 50) sets the number of rounds.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "app/status.h"
#include "content/content_db.h"
#include "content/dependencies.h"
#include "net/http_types.h"
#include "net/request_route.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The body is read once at start and returned for any GET path. Port 0 lets the kernel choose; the
// number is written to a temporary name and renamed, so whoever sees the port file finds it
// complete, with the socket already listening.
constexpr const char* kServer = R"PY(
import http.server, os, sys
body, port_file = open(sys.argv[1], "rb").read(), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        # One write, so Nagle and delayed ACKs do not add 40 ms.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(port_file + ".tmp", "w").write(str(s.server_address[1]))
os.rename(port_file + ".tmp", port_file)
s.serve_forever()
)PY";

// Binds a kernel-chosen port, notes its number and closes the socket without ever listening, so a
// connection to it is refused at once instead of waiting for a time-out.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sorts the samples and takes index size / 2, which for an even count is the upper of the two
// middle values: 50 samples give the 26th smallest. `rounds` must be at least 1, or there is no
// element to return.
template <typename Fn>
double medianMs(int rounds, Fn fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  // atoi gives 0 for text that is not a number; the lower bound of 1 keeps medianMs from indexing
  // an empty vector.
  const int rounds = std::max(1, std::atoi(std::getenv("ORVOD_BENCH_ROUNDS") ? std::getenv("ORVOD_BENCH_ROUNDS") : "50"));
  // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/orvod-bench-status-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  // 64 hex digits "a" spell 32 bytes of 0xaa, the hash stored for the content version below. The
  // two must stay equal for the build to count as installed.
  const std::string zipHash(64, 'a');
  std::ofstream(work / "info.json")
      << R"({"connect_address":"udp://127.0.0.1:1212","build":{"download_url":"http://127.0.0.1:1/client.zip","hash":")"
      << zipHash << R"(","engine_version":"1.0","version":"1"}})";
  // The temporary stream closes at the end of the statement, so the script is fully on disk before
  // the child opens it.
  std::ofstream(work / "server.py") << kServer;
  const fs::path portFile = work / "port";
  const pid_t server = fork();
  if (server == 0) {
    execlp("python3", "python3", (work / "server.py").c_str(), (work / "info.json").c_str(),
           portFile.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit leaves without running the parent's exit handlers or
    // flushing its copied stdio buffers in the child.
    _exit(127);
  }
  while (!fs::exists(portFile)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string port;
  std::ifstream(portFile) >> port;
  const std::string address = "http://127.0.0.1:" + port;
  ::setenv("ORVO_INFO_PROXY_BASE", ("http://127.0.0.1:" + std::to_string(closedPort()) + "/").c_str(), 1);
  // Cleared before the service is created, so the caller's proxies and engine version settings
  // cannot change what is measured.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                        "all_proxy", "ORVO_ENGINE_VERSION_OVERRIDE", "ORVO_ENGINE_VERSION_LATEST"}) {
    ::unsetenv(v);
  }

  // An installed build: the content version, its engine row, the engine.
  auto svc = orvod::newService(work / "base", [](const orvod::ProgressPayload&) {});
  // Has to come before the svc->db() calls below, which need the database opened.
  if (auto err = orvod::ensureDb(*svc); !err.ok()) {
    std::fprintf(stderr, "ensureDb: %s\n", err.message().c_str());
    return 1;
  }
  std::vector<std::uint8_t> hash(32, 0xaa);
  auto id = orvod::createContentVersion(svc->db(), hash, "", "1");
  // Engine "1.0" appears in three places that must agree: the served record, this row and the
  // directory under enginesDir.
  if (!id.ok() || !orvod::insertDependencies(svc->db(), *id, "1.0", {}, {}).ok()) return 1;
  fs::create_directories(svc->enginesDir / "1.0");
  std::ofstream(svc->enginesDir / "1.0" / "Zendro.Client.dll") << "dll";
  // Confirms that the setup reaches the installed path, so the figures are not taken from some
  // other status. It also makes one getStatus call before the timing starts.
  if (orvod::getStatus(*svc, address).status != "play") {
    std::fprintf(stderr, "setup: the build is not reported installed\n");
    return 1;
  }

  // Reads the body to its end, so the baseline covers the whole transfer and not just the headers.
  // It goes through the service's own operation control.
  const double baseline = medianMs(rounds, [&] {
    auto resp = orvod::net::httpGet(svc->ops(), address + "/info");
    if (resp.ok()) (void)orvod::net::readAll(*resp);
  });
  const double status = medianMs(rounds, [&] { (void)orvod::getStatus(*svc, address); });
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  // At most 10 rounds, which bounds the run if each call turns out slow: 50 rounds become 10,
  // while 3 stay 3.
  const double unreachable =
      medianMs(std::min(rounds, 10), [&] { (void)orvod::getStatus(*svc, dead); });

  std::printf("getStatus, installed build: median %.2f ms, GET /info baseline %.2f ms, ratio %.2fx\n",
              status, baseline, status / baseline);
  std::printf("getStatus, unreachable address: median %.2f ms (ratio %.2fx to the baseline)\n",
              unreachable, unreachable / baseline);
  kill(server, SIGTERM);
  // Reaps the child, so the server is gone before its directory is deleted.
  waitpid(server, nullptr, 0);
  fs::remove_all(work);
  return 0;
}
