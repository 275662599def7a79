// A small HTTP/1.1 server for loopback use by the tools: it listens on
// 127.0.0.1 only, serves each connection on a thread of its own with
// keep-alive, sets TCP_NODELAY on every socket, and streams large bodies
// from a producer instead of holding them in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvo::httpserve {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target without the query
  HeaderList headers;
  std::string body;

  // The first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends body bytes to the client; false once the client is gone, after
// which the producer should stop.
using BodyWriter = std::function<bool(std::string_view)>;

struct Response {
  int status = 200;
  HeaderList headers;
  // The body, unless `stream` is set; then `stream` writes exactly
  // `streamLength` bytes (the Content-Length sent) and returns false when it
  // could not.
  std::string body;
  std::uint64_t streamLength = 0;
  std::function<bool(const BodyWriter&)> stream;
};

using Handler = std::function<Response(const Request&)>;

// Produces `length` bytes starting at `offset` of a body.
using RangeProducer =
    std::function<bool(std::uint64_t offset, std::uint64_t length, const BodyWriter&)>;

// A body of `size` bytes: whole (200), or the part that a
// "Range: bytes=N-" / "bytes=N-M" header asks for (206, or 416 past the end).
Response rangedResponse(const Request& req, std::uint64_t size, RangeProducer produce);
Response textResponse(int status, std::string body,
                      std::string contentType = "text/plain; charset=utf-8");

struct ListenResult {
  int port = 0;
  std::string error;  // empty on success
};

class Server {
 public:
  Server() = default;
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes are set up before listen(): `method` on exactly `path` (the query
  // ignored); HEAD is served by the GET route without its body. Anything
  // else answers 404.
  void route(std::string method, std::string path, Handler handler);

  // Binds 127.0.0.1:`port` (0 picks a free port) and starts serving.
  ListenResult listen(int port = 0);
  int port() const { return port_; }

  // Closes the listening socket and every connection, and waits for the
  // connection threads; a handler still streaming sees its writes fail.
  void stop();

 private:
  void acceptLoop();
  void serveConnection(int fd);
  const Handler* find(const Request& req) const;
  bool readRequest(int fd, std::string& pending, Request& req);
  bool writeResponse(int fd, const Request& req, const Response& resp, bool close);

  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::vector<int> openFds_;
  int activeConnections_ = 0;
};

}  // namespace orvo::httpserve
