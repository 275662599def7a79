// Request and response values of the HTTP layer.
//
// A response hands over its status and headers first; the body is then
// pulled in bounded reads, so memory stays constant whatever its size, and
// the caller can check for pause and cancel between reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvod::net {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or nothing.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field named `name` by one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body bytes, shared and immutable so that a repeat of the request (a
  // proxy fallback, a TLS retry) sends them again. Null: no body.
  std::shared_ptr<const std::string> body;
  // Cancellation of the request; null means it cannot be cancelled.
  ContextPtr ctx;
  // Set by the client from its overall time limit: the request, every repeat
  // of it and the reading of the body must end by then.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  void setBody(std::string bytes) { body = std::make_shared<const std::string>(std::move(bytes)); }
};

// Builds a request after checking that `url` is an absolute http or https URL.
Result<Request> newRequest(std::string method, std::string url, Headers headers = {});

// The pull side of a response body. Not thread-safe: one reader at a time.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes into `dst`. Returns the count read, 0 only at the
  // regular end of the body (for n > 0), or an error: a body cut short is
  // `UnexpectedEof` ("unexpected EOF"), a cancel is `Canceled`, an exceeded
  // time limit is `Timeout`.
  virtual Result<std::size_t> read(char* dst, std::size_t n) = 0;
  // Releases the connection (or whatever backs the body). Idempotent; reads
  // after close fail.
  virtual void close() = 0;
};

struct Response {
  int statusCode = 0;
  std::string status;             // "200 OK"
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::int64_t contentLength = -1;  // -1: unknown
  bool uncompressed = false;        // the transport removed a gzip encoding
  std::unique_ptr<Body> body;       // never null for a response from a transport

  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response() { close(); }

  Result<std::size_t> read(char* dst, std::size_t n);
  void close();
};

// Reads the rest of the body into memory; fails (kind Limit) when it exceeds
// `limit`, without reading further.
Result<std::string> readAll(Response& resp, std::size_t limit = 64u << 20);

// The standard reason phrase of an HTTP status code ("" for unknown codes).
std::string_view statusText(int code);

// "Get", "Post": the word that prefixes a request's errors.
std::string opWord(std::string_view method);

// `Get "URL": `, the prefix of a request's errors, with the URL as
// urlForMessage shows it.
std::string requestPrefix(std::string_view method, std::string_view url);

// A body over bytes held in memory.
std::unique_ptr<Body> memoryBody(std::string bytes);

}  // namespace orvod::net
