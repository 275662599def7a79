// downloadWithResume of a 1 GiB loopback resource against `curl -o` of the
// same URL. Prints the throughput ratio (goal: at least 0.9) and the peak
// resident size after a small and after the full download (constant memory:
// the two should match). ORVOD_BENCH_MIB sets the size, ORVOD_BENCH_DIR the
// scratch directory (default: the system's temporary directory).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/operation.h"
#include "download/resume_download.h"
#include "net/http_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each round times one downloadWithResume and one curl run back to back, and main reports the
// fastest of each, so a single disturbed round does not decide the ratio.
constexpr int kRounds = 5;

// Serves GET /<bytes> with that many pattern bytes (200, or 206 for
// "Range: bytes=N-"), one request per connection.
class PatternServer {
 public:
  // The constructor returns with the socket already listening, so url() is usable at once and an
  // early client waits in the backlog until the thread accepts it. The block repeats every 251
  // bytes: index 2 gives 2 * 131 % 251 = 11.
  PatternServer() : block_(1 << 20) {
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 131 % 251);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zero-initialised, so sin_port is 0 and the kernel picks a free port; getsockname then writes
    // the chosen one back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because loop() uses fd_ and block_ from the first moment it runs.
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: stop_ is set first, so that when shutdown wakes the blocked accept4 with an
  // error, loop() sees the flag and ends. Closing alone would not reliably wake it, and join would
  // hang.
  ~PatternServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(std::uint64_t bytes) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(bytes);
  }

 private:
  // Connections are handled one at a time on this thread. A failed accept goes back to the stop_
  // test, which is how the destructor ends the loop.
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    // A request head may arrive in several pieces, so they are collected until the blank line that
    // ends it. A client that closes early gets no reply.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // The first slash is the one in the request line: for "GET /1024 HTTP/1.1" parsing starts
    // after it and stops at the space, giving 1024.
    std::uint64_t size = std::strtoull(head.c_str() + head.find('/') + 1, nullptr, 10);
    std::uint64_t from = 0;
    auto r = head.find("Range: bytes=");
    // 13 is the length of "Range: bytes="; for "bytes=100-" the number ends at the dash, giving
    // 100. The match is case-sensitive.
    if (r != std::string::npos) from = std::strtoull(head.c_str() + r + 13, nullptr, 10);
    // With size 1000 and from 100 the reply says "bytes 100-999/1000" and a length of 900. A range
    // starting at 0 is answered with a plain 200.
    std::string reply = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                       std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                       std::to_string(size) + "\r\n"
                                 : std::string("HTTP/1.1 200 OK\r\n");
    reply += "Content-Length: " + std::to_string(size - from) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a client that hung up into an error return; otherwise SIGPIPE would end
    // the whole benchmark.
    if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    for (std::uint64_t left = size - from; left > 0;) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_.size()));
      ssize_t n = ::send(c, block_.data(), chunk, MSG_NOSIGNAL);
      if (n <= 0) return;
      // send may take less than the chunk, so only what it accepted is subtracted.
      left -= static_cast<std::uint64_t>(n);
    }
  }

  std::vector<char> block_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destroying thread writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A high-water mark that never falls, in KiB on Linux. It covers this process, the server thread
// included, but not the curl children.
long peakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Deletes any earlier file at `out` first, so the download does not start with one in place. The
// scope object must outlive the call, so it is a named local.
bool ours(orvod::OperationControl& ops, const std::string& url, const fs::path& out) {
  fs::remove(out);
  orvod::OperationScope scope(ops);
  orvod::Error err = orvod::downloadWithResume(ops, url, out);
  if (!err.ok()) std::fprintf(stderr, "downloadWithResume: %s\n", err.message().c_str());
  return err.ok();
}

}  // namespace

int main() {
  // Proxy settings would send the loopback requests elsewhere. They are cleared before the server
  // thread exists, since changing the environment is not thread-safe.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(v);
  }
  const char* mibEnv = std::getenv("ORVOD_BENCH_MIB");
  const std::uint64_t bytes = (mibEnv ? std::strtoull(mibEnv, nullptr, 10) : 1024) << 20;
  const char* dirEnv = std::getenv("ORVOD_BENCH_DIR");
  // mkdtemp replaces the six X characters in place, so this must be a writable string, and root is
  // taken from it only afterwards.
  std::string pattern =
      ((dirEnv ? fs::path(dirEnv) : fs::temp_directory_path()) / "orvod-bench-dl-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  PatternServer server;
  orvod::OperationControl ops(nullptr, [] { return orvod::net::newOperationClient(); });

  // A small download first: the peak after it is the baseline that the full
  // download must not raise noticeably.
  if (!ours(ops, server.url(64ull << 20), root / "small.bin")) return 1;
  fs::remove(root / "small.bin");
  // Must be read before the first full download, as the peak cannot go down again.
  const long rssSmall = peakRssKiB();

  std::vector<double> oursT, curlT;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    if (!ours(ops, server.url(bytes), root / "ours.bin")) return 1;
    oursT.push_back(seconds(Clock::now() - t0));
    if (fs::file_size(root / "ours.bin") != bytes) {
      std::fprintf(stderr, "short download\n");
      return 1;
    }
    fs::remove(root / "ours.bin");

    std::string cmd = "curl -s --noproxy '*' -o '" + (root / "curl.bin").string() + "' '" +
                      server.url(bytes) + "'";
    // Restarted after the command is built; the curl time still includes starting the shell and
    // the process.
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curlT.push_back(seconds(Clock::now() - t0));
    fs::remove(root / "curl.bin");
  }
  const long rssFull = peakRssKiB();
  fs::remove_all(root);

  const double bestOurs = *std::min_element(oursT.begin(), oursT.end());
  const double bestCurl = *std::min_element(curlT.begin(), curlT.end());
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("download_resume: %.0f MiB, best of %d\n", mib, kRounds);
  std::printf("  downloadWithResume  %.3f s  %.0f MiB/s\n", bestOurs, mib / bestOurs);
  std::printf("  curl -o             %.3f s  %.0f MiB/s\n", bestCurl, mib / bestCurl);
  // Both move the same bytes, so the throughput ratio is the inverse ratio of times: curl 1.0 s
  // against ours 1.25 s gives 0.80, short of the goal.
  std::printf("  throughput ratio (ours / curl): %.2f (goal >= 0.90)\n", bestCurl / bestOurs);
  std::printf("  peak RSS: %ld KiB after 64 MiB, %ld KiB after %.0f MiB\n", rssSmall, rssFull, mib);
  return 0;
}
