// A loopback HTTP(S) server for tests, small and our own so that it can
// misbehave on request: close or reset mid-body, stall, trickle, ignore
// Range, answer garbage or raw bytes, or never accept. Listens on 127.0.0.1
// with an ephemeral port and records every request it reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvod::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line ("/a?b", or absolute through a proxy)
  std::string path;    // target without the query
  std::string version;
  HeaderList headers;
  std::string body;
  int connection = 0;  // 1-based number of the connection it arrived on

  std::optional<std::string> header(std::string_view name) const;
};

enum class Fault {
  None,
  CloseMidBody,          // headers and `faultAfter` body bytes, then close
  ResetMidBody,          // headers and `faultAfter` body bytes, then a TCP reset
  StallBeforeHeaders,    // read the request, answer nothing until the server stops
                         // (or for `stallFor`, then answer normally)
  StallMidBody,          // headers and `faultAfter` body bytes, then nothing until the
                         // server stops (or for `stallFor`, then the rest)
  Trickle,               // the body in `trickleChunk`-byte pieces, `trickleDelay` apart
  Garbage,               // `body` as raw bytes instead of a response, then close
  CloseWithoutResponse,  // close right after reading the request
};

struct ResponseSpec {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  HeaderList headers;
  std::string body;
  bool chunked = false;           // Transfer-Encoding: chunked
  bool omitContentLength = false;  // close-delimited body
  Fault fault = Fault::None;
  std::size_t faultAfter = 0;
  std::size_t trickleChunk = 1;
  std::chrono::milliseconds trickleDelay{10};
  std::chrono::milliseconds stallFor{0};  // the stall faults: 0 means until stop()
};

using Handler = std::function<ResponseSpec(const RecordedRequest&)>;
// Sees every answer a handler (or the 404 fallback) made and may change it.
using ResponseFilter = std::function<void(const RecordedRequest&, ResponseSpec&)>;

// `data`, or the part a "Range: bytes=N-" / "bytes=N-M" header asks for as a
// 206 (416 past the end) unless `honourRange` is false.
ResponseSpec serveBytes(const RecordedRequest& req, const std::string& data,
                        bool honourRange = true);

// A certificate authority and a server certificate for 127.0.0.1, localhost
// and *.test, made with the openssl tool once per test process.
struct TestCa {
  std::string dir;
  std::string caCert;      // PEM of the CA: point SSL_CERT_FILE here
  std::string serverCert;  // PEM chain of the server
  std::string serverKey;
};
const TestCa& testCa();

struct ServerOptions {
  bool tls = false;
  // Per connection (1-based): bytes to send in place of anything else after
  // the client's first bytes arrive; the connection then stays open until
  // the client closes it. Nothing: serve normally.
  std::function<std::optional<std::string>(int connection)> rawReply;
  // Listen but never accept; connects beyond the kernel's queue then hang in
  // the connecting phase.
  bool neverAccept = false;
};

class TestHttpServer {
 public:
  explicit TestHttpServer(ServerOptions options = {});
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Handles `method` (or "*") on `path` (query ignored); unmatched: 404. A
  // second handler for the same method and path replaces the first.
  void on(const std::string& method, const std::string& path, Handler handler);
  // Runs `filter` on every answer before it is sent; empty: none.
  void setFilter(ResponseFilter filter);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for a TLS server).
  std::string url(const std::string& path = "/") const;
  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_.load(); }
  void stop();

 private:
  struct Conn;
  void acceptLoop();
  void serve(int fd, int number);
  Handler find(const RecordedRequest& req) const;
  // Waits until stop(); true once stopping.
  void stallUntilStop();
  bool sleepUnlessStopped(std::chrono::milliseconds d);

  ServerOptions options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;  // neverAccept: sockets that fill the accept queue
  void* sslCtx_ = nullptr;    // SSL_CTX*

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> handlers_;
  ResponseFilter filter_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

}  // namespace orvod::test
