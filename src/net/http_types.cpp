/*
 * Implements the values that pass through the HTTP layer: header lists, checked requests,
 * responses, and the texts used in errors. A response owns its Body through a unique_ptr; read
 * forwards to it, and close, also run by move assignment and the destructor, closes it and drops
 * the pointer. readAll is a loop over read that adds a size limit and leaves closing to the owner
 * of the response. MemoryBody offers the same pull interface over a string already in memory.
 */
#include "net/http_types.h"

#include <algorithm>
#include <cstring>

#include "core/strings.h"
#include "net/url.h"

namespace orvod::net {

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

// The new field goes to the end of the list, not to the old position. del runs before add copies,
// so name and value must not be views into fields that del removes.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

// The parsed URL serves only the check; the request keeps the text as given. Body, context and
// deadline stay unset, for the caller to fill in.
Result<Request> newRequest(std::string method, std::string url, Headers headers) {
  auto parsed = parseUrl(url);
  if (!parsed.ok()) return parsed.error();
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Error(ErrorKind::Parse, "unsupported protocol scheme \"" + parsed->scheme + "\"");
  }
  Request req;
  req.method = method.empty() ? "GET" : std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  return req;
}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // The old body must be closed before it is replaced, since the unique_ptr alone would destroy
    // it without calling close(). The self-assignment test above keeps this from closing the very
    // body being moved.
    close();
    statusCode = other.statusCode;
    status = std::move(other.status);
    proto = std::move(other.proto);
    headers = std::move(other.headers);
    contentLength = other.contentLength;
    uncompressed = other.uncompressed;
    body = std::move(other.body);
  }
  return *this;
}

Result<std::size_t> Response::read(char* dst, std::size_t n) {
  if (!body) return Error(ErrorKind::Io, "read on closed response body");
  return body->read(dst, n);
}

void Response::close() {
  if (body) {
    body->close();
    // With the pointer gone, a second close does nothing and a later read reports an error.
    body.reset();
  }
}

Result<std::string> readAll(Response& resp, std::size_t limit) {
  auto tooLarge = [limit] {
    return Error(ErrorKind::Limit, "response body exceeds " + std::to_string(limit) + " bytes");
  };
  // An announced length over the limit fails before a byte is read.
  if (resp.contentLength > 0 && static_cast<std::uint64_t>(resp.contentLength) > limit) {
    return tooLarge();
  }
  std::string out;
  // The check above has capped the length at limit, so this asks for no more than that. The length
  // is only a hint: the loop ends when read returns 0.
  if (resp.contentLength > 0) out.reserve(static_cast<std::size_t>(resp.contentLength));
  char buf[32 * 1024];
  for (;;) {
    auto n = resp.read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // Tested before the append, so out never grows past limit. With a limit of 10 and 8 bytes
    // held, a read of 2 still fits and one of 3 fails.
    if (out.size() + *n > limit) return tooLarge();
    out.append(buf, *n);
  }
}

// The views point to string literals and stay valid for the whole run.
std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string opWord(std::string_view method) {
  // Matches the default method of Request, and keeps out[0] below from being used on an empty
  // string.
  if (method.empty()) return "Get";
  std::string out = toLowerAscii(method);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string requestPrefix(std::string_view method, std::string_view url) {
  return opWord(method) + " \"" + urlForMessage(url) + "\": ";
}

namespace {

class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(char* dst, std::size_t n) override {
    if (closed_) return Error(ErrorKind::Io, "read on closed response body");
    // pos_ never passes the size, so the subtraction cannot wrap. Five bytes read three at a time
    // give 3, 2 and then 0, the end of the body.
    std::size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(dst, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Only blocks further reads; the bytes are freed with the object.
  void close() override { closed_ = true; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Body> memoryBody(std::string bytes) {
  return std::make_unique<MemoryBody>(std::move(bytes));
}

}  // namespace orvod::net
