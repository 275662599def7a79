/*
 * Serves HTTP/1.1 on the loopback address with one accept thread and a detached thread per
 * connection. Each connection repeats readRequest, find, handler and writeResponse until a step
 * fails or the client asks to close. mu_ guards the stop flag, the open sockets and the connection
 * count, through which stop() wakes the connection threads and waits for them. The route table is
 * read without that lock, so routes have to be registered before listen().
 */
#include "httpserve/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvo::httpserve {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process by default. send() may take just part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Turns off Nagle's algorithm, so a small write such as a head sent ahead of its streamed body is
// not held back.
void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

Response textResponse(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

// Honours a single range with a start, "bytes=a-b" or "bytes=a-". Other forms, such as several
// ranges or "bytes=-500", are ignored and get the whole content with the default status.
Response rangedResponse(const Request& req, std::uint64_t size, RangeProducer produce) {
  Response r;
  r.headers.emplace_back("Accept-Ranges", "bytes");
  std::uint64_t from = 0;
  std::uint64_t to = size == 0 ? 0 : size - 1;
  const auto range = req.header("Range");
  if (range && range->rfind("bytes=", 0) == 0 && range->find(',') == std::string::npos) {
    const std::string spec = range->substr(6);
    const auto dash = spec.find('-');
    if (dash != std::string::npos && dash > 0) {
      from = std::strtoull(spec.substr(0, dash).c_str(), nullptr, 10);
      if (dash + 1 < spec.size()) {
        // An end past the content is cut to the last byte: for size 1000, "bytes=900-2000" becomes
        // 900-999, a length of 100.
        to = std::min<std::uint64_t>(to, std::strtoull(spec.substr(dash + 1).c_str(), nullptr, 10));
      }
      if (from >= size || from > to) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return r;
      }
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(to) + "/" + std::to_string(size));
    }
  }
  // Both ends are inclusive, hence the + 1; size 0 needs its own case because 0 - 0 + 1 would
  // announce one byte.
  const std::uint64_t length = size == 0 ? 0 : to - from + 1;
  r.streamLength = length;
  // The stream runs after this function has returned, so it captures its values by copy or move,
  // not by reference.
  r.stream = [from, length, produce = std::move(produce)](const BodyWriter& write) {
    return length == 0 || produce(from, length, write);
  };
  return r;
}

Server::~Server() { stop(); }

void Server::route(std::string method, std::string path, Handler handler) {
  routes_.push_back({{std::move(method), std::move(path)}, std::move(handler)});
}

// Port 0 lets the system pick a free port, which getsockname() then reads back. On failure the
// result holds port 0 and the error text.
ListenResult Server::listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, std::string("socket: ") + std::strerror(errno)};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // The message is built before the socket is closed, since close() may change errno.
    std::string error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                        std::strerror(errno);
    ::close(fd);
    return {0, error};
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  // The thread starts last because acceptLoop() reads listenFd_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {port_, ""};
}

// Returns at once if the server never listened or is already stopping. The lock is released before
// the join because the accept loop needs it to see the flag. Once that thread has ended no
// connection can be added, so waiting for the count to reach zero is final.
void Server::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
    // shutdown() wakes threads blocked in recv() or send() but leaves the descriptor open; its
    // connection thread closes it.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return activeConnections_ == 0; });
  ::close(listenFd_);
  listenFd_ = -1;
}

void Server::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle loop takes to notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setNoDelay(fd);
    std::lock_guard<std::mutex> lock(mu_);
    // stop() may have run since the check above. A socket added now would miss its shutdown()
    // pass, and stop() could wait on that client indefinitely.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    // Counted before the thread starts, so its decrement cannot come first.
    ++activeConnections_;
    std::thread([this, fd] { serveConnection(fd); }).detach();
  }
}

// HEAD is answered by the GET route, and writeResponse() leaves out the body. Paths must match
// exactly, and the first route registered wins.
const Handler* Server::find(const Request& req) const {
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  for (const auto& [key, handler] : routes_) {
    if (key.first == method && key.second == req.path) return &handler;
  }
  return nullptr;
}

// pending belongs to the connection and outlives the call: bytes received beyond this request stay
// in it as the start of the next one. False means the connection ends without a reply.
bool Server::readRequest(int fd, std::string& pending, Request& req) {
  char buf[16384];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHead) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  // Without header fields there is no "\r\n" left in head; min() then turns npos into the full
  // length.
  const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string line = head.substr(0, lineEnd);
  const auto s1 = line.find(' ');
  const auto s2 = line.rfind(' ');
  // Two separate spaces are required. "GET /a?x=1 HTTP/1.1" has them at 3 and 10, giving the
  // target "/a?x=1" and the path "/a".
  if (s1 == std::string::npos || s2 == s1) return false;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    std::size_t next = std::min(head.find("\r\n", pos), head.size());
    std::string_view field(head.data() + pos, next - pos);
    const auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(trim(field.substr(0, colon))),
                               std::string(trim(field.substr(colon + 1))));
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (auto cl = req.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  if (length > kMaxRequestBody) return false;
  while (pending.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  req.body = pending.substr(0, length);
  pending.erase(0, length);
  return true;
}

bool Server::writeResponse(int fd, const Request& req, const Response& resp, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reasonPhrase(resp.status) +
                     "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  const std::uint64_t length = resp.stream ? resp.streamLength : resp.body.size();
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  // The head still announces the length that a GET would send.
  if (req.method == "HEAD") return sendAll(fd, head);
  // Head and body go out together, which avoids a separate small packet for the head.
  if (!resp.stream) return sendAll(fd, head + resp.body);
  if (!sendAll(fd, head)) return false;
  std::uint64_t sent = 0;
  const BodyWriter write = [fd, &sent](std::string_view data) {
    sent += data.size();
    return sendAll(fd, data);
  };
  // A producer that falls short would leave the client waiting for the rest.
  return resp.stream(write) && sent == length;
}

void Server::serveConnection(int fd) {
  std::string pending;
  for (;;) {
    Request req;
    if (!readRequest(fd, pending, req)) break;
    const Handler* handler = find(req);
    Response resp = handler != nullptr ? (*handler)(req) : textResponse(404, "not found\n");
    const bool close = equalsIgnoreCase(req.header("Connection").value_or(""), "close");
    if (!writeResponse(fd, req, resp, close) || close) break;
  }
  // Removing and closing the descriptor under one lock keeps stop() from shutting down a number
  // the system has already reused.
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(openFds_, fd);
  ::close(fd);
  // Notifying with the lock held keeps stop() from returning, and the server from being destroyed,
  // while this detached thread still uses idle_.
  if (--activeConnections_ == 0) idle_.notify_all();
}

}  // namespace orvo::httpserve
