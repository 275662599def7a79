/*
 * Accepts connections on one thread and serves each on a worker thread of its own, which reads the
 * request head, connects to the wanted port on loopback and then relays bytes until one side
 * closes. The threads share mu_, which guards the stop flag, the request lines, the open sockets
 * and the workers. stop() shuts the listed sockets down to wake blocked workers, then joins the
 * acceptor before the workers. TinyProxy instead runs an external proxy with a generated
 * configuration.
 */
#include "support/test_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "core/strings.h"
#include "support/loopback.h"

namespace orvod::test {
namespace {

// Copies bytes both ways until either side closes.
void pipeBoth(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
        return;
      }
    }
  }
}

int portOf(const std::string& hostPort, int fallback) {
  // The last colon counts: "origin.test:8443" gives 8443, and a name without a colon gives the
  // fallback.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fallback;
  return std::atoi(hostPort.c_str() + colon + 1);
}

}  // namespace

TestProxy::TestProxy(Mode mode) : mode_(mode) {
  listenFd_ = listenLoopback(64, &port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestProxy::~TestProxy() { stop(); }

std::vector<std::string> TestProxy::requestLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void TestProxy::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown makes a blocked recv or poll return, while closing stays with the worker that uses
    // the descriptor.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With the acceptor joined, nothing adds workers any more. They are joined outside the lock
    // because finish() in serve() takes it.
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listenFd_);
}

void TestProxy::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    // The short timeout brings the loop back to the stopping_ test, as stop() does not touch the
    // listening socket until this thread is joined.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sendAtOnce(fd);
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestProxy::serve(int fd) {
  std::vector<int> mine{fd};
  auto track = [&](int other) {
    std::lock_guard<std::mutex> lock(mu_);
    // stop() may have gone through openFds_ before this socket was listed, so it is shut down
    // here.
    if (stopping_) ::shutdown(other, SHUT_RDWR);
    openFds_.push_back(other);
    mine.push_back(other);
  };
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    for (int f : mine) {
      // Unlisting and closing under one lock keeps stop() from shutting down a descriptor number
      // that has been reused.
      std::erase(openFds_, f);
      ::close(f);
    }
  };

  std::string in;
  char buf[16384];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return finish();
    in.append(buf, static_cast<size_t>(n));
  }
  std::string line = in.substr(0, in.find("\r\n"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  if (mode_ == Mode::RequireAuth) {
    writeAll(fd,
             "HTTP/1.1 407 Proxy Authentication Required\r\n"
             "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n");
    return finish();
  }
  // In "CONNECT origin.test:443 HTTP/1.1" the spaces are at 7 and 23, so the target is the 15
  // characters from 8.
  auto s1 = line.find(' '), s2 = line.rfind(' ');
  std::string method = line.substr(0, s1);
  std::string target = line.substr(s1 + 1, s2 - s1 - 1);
  if (method == "CONNECT") {
    int up = connectLoopback(portOf(target, 443));
    if (up < 0) {
      writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return finish();
    }
    track(up);
    writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes that came along with the head are already out of the socket, so pipeBoth would not see
    // them.
    std::string rest = in.substr(end + 4);
    if (!rest.empty()) writeAll(up, rest);
    pipeBoth(fd, up);
    return finish();
  }
  // Absolute form: "GET http://host:port/path HTTP/1.1".
  auto schemeEnd = target.find("://");
  auto pathStart = target.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  std::string hostPort = target.substr(schemeEnd + 3, pathStart - schemeEnd - 3);
  std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
  int up = connectLoopback(portOf(hostPort, 80));
  if (up < 0) {
    writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }
  track(up);
  std::string head = method + " " + path + line.substr(s2) + "\r\n";
  std::size_t pos = in.find("\r\n") + 2;
  // end is where the last field's own line break starts, so after that field pos is end + 2 and
  // the loop stops; a head without fields starts there.
  while (pos < end) {
    std::size_t next = in.find("\r\n", pos);
    std::string field = in.substr(pos, next - pos);
    std::string name = toLowerAscii(field.substr(0, field.find(':')));
    if (name != "connection" && name != "proxy-connection" && name != "keep-alive") {
      head += field + "\r\n";
    }
    pos = next + 2;
  }
  // The upstream is asked to close after its answer, which ends pipeBoth.
  head += "Connection: close\r\n\r\n";
  writeAll(up, head + in.substr(end + 4));
  pipeBoth(fd, up);
  finish();
}

TinyProxy::TinyProxy(int upstreamPort) {
  char tmpl[] = "/tmp/orvod-tinyproxy-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  port_ = closedPort();
  std::string conf = dir_ + "/tinyproxy.conf";
  std::ofstream(conf) << "Port " << port_ << "\n"
                      << "Listen 127.0.0.1\n"
                      << "Timeout 30\n"
                      << "MaxClients 16\n"
                      << "Allow 127.0.0.1\n"
                      << "LogLevel Info\n"
                      << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
                      << "Upstream http 127.0.0.1:" << upstreamPort << "\n";
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) return;
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    int fd = connectLoopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child_.reset();
}

TinyProxy::~TinyProxy() {
  child_.reset();
  // dir_ is empty when mkdtemp failed, and then nothing is removed.
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

}  // namespace orvod::test
