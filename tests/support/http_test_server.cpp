/*
 * Answers HTTP or HTTPS requests on a loopback port from handlers the test registers, and can
 * spoil an answer on purpose. An accept thread hands connections to worker threads; a worker loops
 * over reading a request, recording it, calling the matching handler, running the filter and
 * writing the result with its fault. Handlers, filter, recorded requests, open descriptors and the
 * stop flag share one mutex, which is not held while a handler or filter runs. Stopping sets the
 * flag, shuts the open sockets down to wake blocked reads, and joins the threads before the
 * listening socket and the TLS context go away.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/strings.h"
#include "net/http_types.h"
#include "support/loopback.h"

namespace orvod::test {
namespace {

std::string lowerCopy(std::string_view s) { return toLowerAscii(s); }

// Runs a shell command; throws when it fails.
void run(const std::string& cmd) {
  // The command's own output is discarded, so the exception text is all that tells which step
  // failed.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + cmd);
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names compare without regard to case, and the first match wins when a header was sent twice.
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

// With 10 bytes of data, "bytes=2-5" gives 4 bytes and "bytes 2-5/10", "bytes=4-" runs to offset
// 9, and "bytes=2-99" is cut to 9. Without a Range header, or with another unit, the whole data
// goes out with the default status 200.
ResponseSpec serveBytes(const RecordedRequest& req, const std::string& data, bool honourRange) {
  ResponseSpec spec;
  spec.body = data;
  auto range = req.header("Range");
  if (!honourRange || !range || range->rfind("bytes=", 0) != 0) return spec;
  std::string r = range->substr(6);
  auto dash = r.find('-');
  std::size_t from = std::strtoull(r.substr(0, dash).c_str(), nullptr, 10);
  std::size_t to = data.empty() ? 0 : data.size() - 1;
  if (dash != std::string::npos && dash + 1 < r.size()) {
    to = std::min<std::size_t>(to, std::strtoull(r.substr(dash + 1).c_str(), nullptr, 10));
  }
  // Empty data always lands here, since no start lies below a size of 0.
  if (from >= data.size()) {
    spec.status = 416;
    spec.body.clear();
    spec.headers.emplace_back("Content-Range", "bytes */" + std::to_string(data.size()));
    return spec;
  }
  spec.status = 206;
  spec.body = data.substr(from, to - from + 1);
  spec.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                 std::to_string(to) + "/" +
                                                 std::to_string(data.size()));
  return spec;
}

const TestCa& testCa() {
  // A function-local static runs the openssl steps on the first call only, even with several
  // threads calling; if they throw, the next call tries again.
  static const TestCa ca = [] {
    char tmpl[] = "/tmp/orvod-ca-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    TestCa c;
    c.dir = tmpl;
    c.caCert = c.dir + "/ca.pem";
    c.serverCert = c.dir + "/server.pem";
    c.serverKey = c.dir + "/server.key";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl reads it below.
    std::ofstream(c.dir + "/ext.cnf")
        << "basicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.test,DNS:origin.test\n";
    const std::string d = c.dir;
    // -nodes leaves the keys unencrypted, so neither openssl nor the server has to ask for a
    // passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + c.caCert +
        " -days 2 -subj '/CN=orvod test CA'");
    run("openssl req " + ec + " -keyout " + c.serverKey + " -out " + d +
        "/server.csr -subj '/CN=127.0.0.1'");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + c.caCert + " -CAkey " + d +
        "/ca.key -CAcreateserial -out " + c.serverCert + " -days 2 -extfile " + d + "/ext.cnf");
    return c;
  }();
  return ca;
}

struct TestHttpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t read(char* buf, std::size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      // End of stream and errors both become -1; callers treat anything not above 0 as the end of
      // the connection.
      return r > 0 ? r : -1;
    }
    for (;;) {
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  bool write(std::string_view data) {
    if (ssl == nullptr) return writeAll(fd, data);
    while (!data.empty()) {
      int w = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

TestHttpServer::TestHttpServer(ServerOptions options) : options_(std::move(options)) {
  // SSL_write to a client that gave up must fail, not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    const TestCa& ca = testCa();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx, ca.serverCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, ca.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot set up the TLS test server");
    }
    sslCtx_ = ctx;
  }
  listenFd_ = listenLoopback(options_.neverAccept ? 0 : 64, &port_);
  if (listenFd_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  if (options_.neverAccept) {
    // Fill the accept queue so that later connects stay in SYN_SENT.
    for (int i = 0; i < 8; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Sockets that connected are kept as well as the one that hangs, because they must hold
      // their places in the queue until stop().
      fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) == 0) break;  // this one hangs: the queue is full
    }
    return;
  }
  // Started last, because the threads read listenFd_ and sslCtx_ without the lock and need them
  // already set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  // Workers create their SSL objects from the context, so they must be joined before it is freed.
  stop();
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

// Only an identical method and path replaces an entry; "*" and "GET" on one path are separate
// entries, and find() takes the one registered first.
void TestHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, existing] : handlers_) {
    if (key.first == method && key.second == path) {
      existing = std::move(handler);
      return;
    }
  }
  handlers_.push_back({{method, path}, std::move(handler)});
}

void TestHttpServer::setFilter(ResponseFilter filter) {
  std::lock_guard<std::mutex> lock(mu_);
  filter_ = std::move(filter);
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Must not be called from a handler or filter, since it joins the worker thread that runs them. A
// repeated call, such as the destructor's, returns at once.
void TestHttpServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown() wakes a worker blocked in a read but leaves the descriptor open; closing it stays
    // the worker's job.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  stopCv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : workers_) workers.push_back(std::move(w));
    workers_.clear();
  }
  // Joined without holding mu_, because workers need it in finish() and to wake from their stalls.
  for (auto& w : workers) w.join();
  for (int fd : fillers_) ::close(fd);
  fillers_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms limit makes the loop look at stopping_ again even when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sendAtOnce(fd);
    int number = ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    // stop() may have run since the check above. A socket added now would miss its shutdown, and
    // the join could wait on that worker for good.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void TestHttpServer::stallUntilStop() {
  std::unique_lock<std::mutex> lock(mu_);
  // stop() sets the flag under the same mutex before it notifies, so the wake-up cannot be lost,
  // and a stop that came earlier ends the wait at once.
  stopCv_.wait(lock, [this] { return stopping_; });
}

bool TestHttpServer::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns the predicate's value, so true here means the full time passed and false
  // means the server is stopping.
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

Handler TestHttpServer::find(const RecordedRequest& req) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, handler] : handlers_) {
    // The handler is returned as a copy, so it runs without the lock and may itself call on() or
    // requests().
    if ((key.first == "*" || key.first == req.method) && key.second == req.path) return handler;
  }
  return nullptr;
}

void TestHttpServer::serve(int fd, int number) {
  Conn conn{fd, nullptr};
  bool reset = false;
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Forget the descriptor before closing it: the kernel may reuse the number at once, and
      // stop() would then shut down an unrelated socket.
      std::erase(openFds_, fd);
    }
    if (conn.ssl != nullptr) SSL_free(conn.ssl);
    if (reset) {
      closeWithReset(fd);
    } else {
      ::close(fd);
    }
  };

  if (options_.rawReply) {
    // Works on the bare socket before any TLS handshake, so on a TLS server the raw bytes take the
    // handshake's place. Such connections are counted but leave no recorded request.
    if (auto raw = options_.rawReply(number)) {
      char first[4096];
      if (::recv(fd, first, sizeof first, 0) > 0) {
        writeAll(fd, *raw);
        while (::recv(fd, first, sizeof first, 0) > 0) {
        }
      }
      finish();
      return;
    }
  }
  if (sslCtx_ != nullptr) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      finish();
      return;
    }
  }

  std::string in;
  char buf[16384];
  for (;;) {
    // Request head.
    std::size_t end;
    // `in` lives across requests: bytes read past the end of one request stay there and begin the
    // next.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = conn.read(buf, sizeof buf);
      if (n <= 0) return finish();
      in.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    req.connection = number;
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from 4,
    // "/a?b", and the path is "/a".
    auto s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, s1);
    req.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    req.version = requestLine.substr(s2 + 1);
    req.path = req.target.substr(0, req.target.find('?'));
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      // The last header line has no line break left, because the head was cut before the blank
      // line.
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        req.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1))));
      }
      pos = next + 2;
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    while (in.size() < length) {
      ssize_t n = conn.read(buf, sizeof buf);
      if (n <= 0) return finish();
      in.append(buf, static_cast<std::size_t>(n));
    }
    req.body = in.substr(0, length);
    in.erase(0, length);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so requests() also shows requests whose answer is a
      // fault or a 404.
      requests_.push_back(req);
    }

    Handler handler = find(req);
    ResponseSpec spec;
    if (handler) {
      spec = handler(req);
    } else {
      spec.status = 404;
      spec.body = "not found";
    }
    ResponseFilter filter;
    {
      std::lock_guard<std::mutex> lock(mu_);
      filter = filter_;
    }
    if (filter) filter(req, spec);

    switch (spec.fault) {
      case Fault::StallBeforeHeaders:
        // A limited stall goes on to the normal answer below; an unlimited one ends the connection
        // without any.
        if (spec.stallFor.count() > 0) {
          if (!sleepUnlessStopped(spec.stallFor)) return finish();
          break;
        }
        stallUntilStop();
        return finish();
      case Fault::CloseWithoutResponse:
        return finish();
      case Fault::Garbage:
        conn.write(spec.body);
        return finish();
      default:
        break;
    }

    // A body without a length ends only when the connection closes, so omitContentLength forces
    // the close.
    bool closeAfter = spec.omitContentLength ||
                      lowerCopy(req.header("Connection").value_or("")) == "close";
    std::string reason = spec.reason.empty() ? std::string(net::statusText(spec.status))
                                             : spec.reason;
    std::string out = "HTTP/1.1 " + std::to_string(spec.status) + " " + reason + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : spec.headers) {
      out += k + ": " + v + "\r\n";
      hasLength = hasLength || equalsIgnoreCase(k, "Content-Length");
    }
    if (spec.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!spec.omitContentLength && !hasLength) {
      out += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
    }
    if (closeAfter) out += "Connection: close\r\n";
    out += "\r\n";
    // HEAD keeps the headers made from the full body, Content-Length included, but sends no body
    // bytes.
    const bool head_only = req.method == "HEAD";
    std::string body = head_only ? std::string() : spec.body;
    if (spec.chunked && !head_only) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      // The whole body is one chunk: 26 bytes become "1a", the data and the final "0" chunk. An
      // empty body gets only the final chunk, since a chunk of size 0 already ends the body.
      body = (body.empty() ? std::string() : std::string(size) + body + "\r\n") + "0\r\n\r\n";
    }

    switch (spec.fault) {
      case Fault::StallMidBody:
        if (spec.stallFor.count() > 0) {
          // The cut counts bytes as sent, so with chunked encoding the size line is part of it.
          const std::size_t cut = std::min(spec.faultAfter, body.size());
          if (!conn.write(out + body.substr(0, cut))) return finish();
          if (!sleepUnlessStopped(spec.stallFor)) return finish();
          if (!conn.write(std::string_view(body).substr(cut))) return finish();
          break;
        }
        [[fallthrough]];
      case Fault::CloseMidBody:
      case Fault::ResetMidBody:
        conn.write(out + body.substr(0, std::min(spec.faultAfter, body.size())));
        if (spec.fault == Fault::StallMidBody) stallUntilStop();
        reset = spec.fault == Fault::ResetMidBody;
        return finish();
      case Fault::Trickle: {
        if (!conn.write(out)) return finish();
        // The delay also comes before the first piece; 25 bytes in chunks of 10 go out as 10, 10
        // and 5. trickleChunk must be at least 1 for the loop to advance.
        for (std::size_t i = 0; i < body.size(); i += spec.trickleChunk) {
          if (!sleepUnlessStopped(spec.trickleDelay)) return finish();
          if (!conn.write(body.substr(i, spec.trickleChunk))) return finish();
        }
        break;
      }
      default:
        if (!conn.write(out + body)) return finish();
        break;
    }
    if (closeAfter) return finish();
  }
}

}  // namespace orvod::test
