// Forward proxies for tests, on 127.0.0.1 with ephemeral ports.
//
// TestProxy is our own: it tunnels CONNECT and forwards absolute-form
// requests, sending every host to 127.0.0.1 (same port) so that tests can use
// names that are not loopback literals; or it answers 407 to everything.
// TinyProxy runs the real tinyproxy with TestProxy as its upstream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace orvod::test {

class TestProxy {
 public:
  enum class Mode { Forward, RequireAuth };
  explicit TestProxy(Mode mode = Mode::Forward);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request lines seen ("CONNECT origin.test:443 HTTP/1.1", "GET http://... HTTP/1.1").
  std::vector<std::string> requestLines() const;
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);

  Mode mode_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::string> lines_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

class TinyProxy {
 public:
  // Starts tinyproxy on a free loopback port, forwarding through `upstreamPort`.
  explicit TinyProxy(int upstreamPort);
  ~TinyProxy();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return child_ != nullptr; }

 private:
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace orvod::test
