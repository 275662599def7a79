/*
 * Carries out one HTTP request as blocking calls on top of libcurl's multi interface. The round
 * trip borrows a slot from the pool, pumps the transfer until the response headers are complete,
 * then wraps the same transfer as the response body, whose reads pump it further. libcurl's
 * callbacks run inside these calls and fill the header fields and the byte buffer that the calls
 * look at. Ending the transfer happens once: a clean end gives the slot back to the pool, anything
 * else destroys it together with its connection.
 */
#include "net/curl_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/strings.h"
#include "net/curl_errors.h"
#include "net/url.h"

namespace orvod::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Serves both as libcurl's receive buffer size and as the amount of unread data at which onWrite
// pauses the transfer.
constexpr long kBufferSize = 64 * 1024;
// Longest single wait in pump, so timers and the context are looked at again about every 250 ms
// even when no socket stirs.
constexpr milliseconds kMaxPoll{250};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  // Null means the append failed and the old list is still owned here. Otherwise the result heads
  // the same list, so the old pointer is released first; a plain reset would free the nodes just
  // extended.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// One request, used in the order start, takeHeaders, read. libcurl holds raw pointers to this
// object and its members while the transfer is attached, so it cannot be copied or moved and lives
// behind a unique_ptr.
class Transfer {
 public:
  Transfer(std::shared_ptr<CurlPool> pool, std::unique_ptr<CurlSlot> slot,
           const TransportSettings& settings, const Request& req, const std::optional<Proxy>& proxy,
           Url url)
      : pool_(std::move(pool)),
        slot_(std::move(slot)),
        settings_(settings),
        req_(req),
        url_(std::move(url)),
        proxyHostPort_(proxy ? proxy->parsed.hostPort() : std::string()),
        proxyUrl_(proxy ? proxy->url : std::string()) {}

  // A transfer dropped midway does not return its slot, because the connection may still carry
  // unread response bytes. After an earlier finish this does nothing.
  ~Transfer() { finish(false); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts the transfer and drives it until the headers are complete.
  Error start();
  Response takeHeaders();
  Result<std::size_t> read(char* dst, std::size_t n);
  // Closing early keeps the connection only when libcurl already finished.
  void close() { finish(done_ && result_ == CURLE_OK); }
  // Ends the transfer and returns the slot to the pool when it ended cleanly.
  void finish(bool reusable);

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  void headerLine(std::string_view line);

  void configure();
  Error pump(bool headerPhase);
  Error checkTimers(bool headerPhase) const;
  milliseconds pollTimeout() const;
  Error failure(CURLcode code) const;
  Error prefixed(ErrorKind kind, const std::string& what) const {
    return Error(kind, requestPrefix(req_.method, req_.url) + what);
  }
  std::size_t takeBuffered(char* dst, std::size_t n);
  // Whole seconds, at least 1, because 0 would switch libcurl's check off: 400 ms gives 1 and 2500
  // ms gives 2. A result of 0 means that no stall limit is set.
  long stallSeconds() const {
    if (!settings_.stallTimeout) return 0;
    return std::max<long>(
        1, static_cast<long>(
               std::chrono::duration_cast<std::chrono::seconds>(*settings_.stallTimeout).count()));
  }

  // Shared, so that the pool still exists when a body that is read late gives its slot back.
  std::shared_ptr<CurlPool> pool_;
  std::unique_ptr<CurlSlot> slot_;
  TransportSettings settings_;
  Request req_;  // keeps the body bytes alive for libcurl
  Url url_;
  std::string proxyHostPort_;
  std::string proxyUrl_;
  // libcurl keeps pointers to both lists and to the error buffer without copying them, so they
  // must live until the handle is reset or destroyed in finish.
  Slist headerList_;
  Slist resolveList_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Tells finish whether the easy handle has to be removed from the multi handle.
  bool attached_ = false;
  Context::WakerId waker_ = 0;
  Clock::time_point start_;
  bool askedGzip_ = false;

  // Response headers as they arrive.
  bool sawStatus_ = false;
  bool headersDone_ = false;
  int status_ = 0;
  std::string reason_;
  std::string proto_;
  std::vector<Headers::Field> fields_;

  // Body bytes handed over by libcurl and not yet read; libcurl holds the
  // rest (the transfer is paused) until this is drained.
  std::string buf_;
  // Bytes of buf_ before this index have been read; it never exceeds the buffer's size.
  std::size_t pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  // Meaningful only once done_ is set.
  CURLcode result_ = CURLE_OK;
  bool closed_ = false;
  bool ended_ = false;  // the body was read to its regular end
  int socketErrno_ = 0;  // why the last socket could not be made, if it could not
};

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  // Any return value other than the full length would make libcurl abort the transfer.
  static_cast<Transfer*>(self)->headerLine(std::string_view(data, size * count));
  return size * count;
}

void Transfer::headerLine(std::string_view line) {
  if (headersDone_) return;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim 1xx response or the final one.
    sawStatus_ = true;
    // Drops the fields of an interim response, so that after "100 Continue" and "200 OK" only the
    // fields of the 200 remain.
    fields_.clear();
    std::string_view rest = trimSpace(line);
    auto sp = rest.find(' ');
    // "HTTP/1.1 404 Not Found" splits into the protocol, 404 and "Not Found". "HTTP/2 200" leaves
    // the reason empty, and takeHeaders fills it in.
    proto_ = std::string(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : trimSpace(rest.substr(sp + 1));
    status_ = std::atoi(std::string(rest.substr(0, 3)).c_str());
    reason_ = rest.size() > 3 ? std::string(trimSpace(rest.substr(3))) : std::string();
    return;
  }
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) {
    // A blank line closes a header block, but only a final status ends the header phase; after a
    // 1xx block the next status line is awaited.
    if (sawStatus_ && status_ >= 200) headersDone_ = true;
    return;
  }
  if ((text.front() == ' ' || text.front() == '\t') && !fields_.empty()) {
    // An obsolete folded continuation line.
    fields_.back().second += " " + std::string(trimSpace(text));
    return;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return;
  fields_.emplace_back(std::string(trimSpace(text.substr(0, colon))),
                       std::string(trimSpace(text.substr(colon + 1))));
}

size_t Transfer::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * count;
  if (!t->headersDone_) return len;
  // libcurl hands over what one receive brought in calls of at most 16 KiB;
  // taking them all saves a pause and a resume for each.
  if (t->buf_.size() - t->pos_ >= static_cast<std::size_t>(kBufferSize)) {
    // The reader has not caught up: libcurl keeps these bytes until resumed.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Dropping the part already read keeps the buffer bounded: at most 65535 unread bytes plus one
  // call's 16384, so 81919 in all.
  t->buf_.erase(0, t->pos_);
  t->pos_ = 0;
  t->buf_.append(data, len);
  return len;
}

curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
  // Made here rather than by libcurl, which keeps no errno of a socket it
  // could not make: a failure for want of descriptors is then known as such.
  // Close-on-exec, so that no game client started later inherits it.
#ifdef SOCK_CLOEXEC
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
#else
  const curl_socket_t fd = ::socket(addr->family, addr->socktype, addr->protocol);
  if (fd != CURL_SOCKET_BAD) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  // Success clears the value, so a failure for one address does not linger once a later address
  // gets its socket. failure() reads it to name a descriptor shortage.
  static_cast<Transfer*>(self)->socketErrno_ = fd == CURL_SOCKET_BAD ? errno : 0;
  return fd;
}

void Transfer::configure() {
  CURL* e = slot_->easy;
  // A pooled handle may still carry options of an earlier request. The reset clears them, while
  // the live connection stays in the multi handle's cache.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  // Keeps libcurl from using signals for timeouts, which does not work reliably with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // the client follows redirects
  // HTTP/2 is negotiated only inside TLS; plain http URLs stay on HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   settings_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // libcurl's limit spans TCP and TLS; each phase's own limit is checked in pump().
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((settings_.dialer.connectTimeout +
                                      settings_.tlsHandshakeTimeout).count()));
  // The option takes whole seconds, so the count is divided by 1000 and kept at 1 or more: 15000
  // gives 15, 400 gives 1.
  long keepAlive = std::max<long>(1, static_cast<long>(settings_.dialer.keepAlive.count() / 1000));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepAlive);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepAlive);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>(settings_.idleConnTimeout.count() / 1000)));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  if (settings_.stallTimeout) {
    // Less than one byte a second for the whole period: libcurl counts no
    // time while the transfer is paused for a slow reader.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stallSeconds());
  }
  // Exactly our proxy choice: "" disables libcurl's own environment rules.
  curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl_.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Hides the proxy's answer to CONNECT from onHeader. Otherwise its "200" and blank line would
  // pass for the final response headers.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (settings_.expectContinueTimeout) {
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(settings_.expectContinueTimeout->count()));
  }
  // libcurl ignores SSL_CERT_FILE and SSL_CERT_DIR; OpenSSL's own default
  // paths honour them, so hand them over the same way.
  std::string caFile = envValue("SSL_CERT_FILE"), caDir = envValue("SSL_CERT_DIR");
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, caDir.c_str());
  if (!settings_.resolve.empty()) {
    for (const auto& entry : settings_.resolve) append(resolveList_, entry);
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList_.get());
  }

  const std::string& m = req_.method;
  const std::string* body = req_.body.get();
  // NOBODY also tells libcurl to expect no body after the headers. For methods other than GET,
  // HEAD and POST, CUSTOMREQUEST replaces just the verb, and a body, if present, is still sent
  // through the POST fields below.
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && body == nullptr) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (m == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (body != nullptr || m == "POST") {
      // The explicit size allows zero bytes within the body. libcurl does not copy the data; req_
      // keeps it alive.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
      // A name with a bare colon removes the header libcurl would add by itself, here its default
      // form content type.
      if (!req_.headers.has("Content-Type")) append(headerList_, "Content-Type:");
    }
  }

  // gzip is asked for (and decoded) only when the caller negotiates nothing
  // itself and asks for no byte range.
  askedGzip_ = !req_.headers.has("Accept-Encoding") && !req_.headers.has("Range") && m != "HEAD";
  if (askedGzip_) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    // The caller chose the encoding or a byte range, so it must receive the bytes exactly as they
    // were sent.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }

  for (const auto& [name, value] : req_.headers.fields()) {
    // In libcurl's syntax "Name;" sends a header with an empty value, whereas "Name:" would
    // suppress it.
    append(headerList_, value.empty() ? name + ";" : name + ": " + value);
  }
  // Unless the caller wants it, libcurl's automatic "Expect: 100-continue" for larger bodies is
  // suppressed.
  if (!req_.headers.has("Expect")) append(headerList_, "Expect:");
  if (!req_.headers.has("User-Agent")) append(headerList_, "User-Agent: orvod/1.0");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_.get());
}

Error Transfer::start() {
  if (!slot_->multi || !slot_->easy) {
    const int shortage = descriptorShortage();
    return prefixed(ErrorKind::Other, shortage != 0 ? std::string("cannot create a transfer: ") +
                                                          std::strerror(shortage)
                                                    : std::string("cannot create a transfer"));
  }
  configure();
  // Taken just before the handle is added, so it can be compared with libcurl's own times, which
  // count from the start of the transfer.
  start_ = Clock::now();
  if (curl_multi_add_handle(slot_->multi, slot_->easy) != CURLM_OK) {
    return prefixed(ErrorKind::Other, "cannot start the transfer");
  }
  attached_ = true;
  if (req_.ctx) {
    CURLM* multi = slot_->multi;
    // curl_multi_wakeup may be called from another thread; it ends the wait in pump, so a
    // cancelled request need not sit out the poll interval.
    waker_ = req_.ctx->addWaker([multi] { curl_multi_wakeup(multi); });
  }
  if (Error err = pump(true); !err.ok()) return err;
  // pump returned without an error, so missing headers mean that the transfer is over: either
  // libcurl failed, or it ended without complete final headers.
  if (!headersDone_) {
    if (result_ != CURLE_OK) return failure(result_);
    return prefixed(ErrorKind::Http, "malformed HTTP response (no status line)");
  }
  return {};
}

Response Transfer::takeHeaders() {
  Response resp;
  resp.statusCode = status_;
  std::string reason = reason_.empty() ? std::string(statusText(status_)) : reason_;
  resp.status = reason.empty() ? std::to_string(status_) : std::to_string(status_) + " " + reason;
  resp.proto = proto_;
  for (auto& [name, value] : fields_) resp.headers.add(name, value);
  if (auto cl = resp.headers.get("Content-Length")) {
    char* end = nullptr;
    long long v = std::strtoll(cl->c_str(), &end, 10);
    // The length is set only when the whole value is a number of 0 or more; "12a" or "-5" leaves
    // the default.
    if (end != cl->c_str() && *end == '\0' && v >= 0) resp.contentLength = v;
  }
  if (askedGzip_) {
    auto enc = resp.headers.get("Content-Encoding");
    // libcurl has already decoded the body, so both headers describe bytes the caller will not
    // see. They are removed, and the length becomes -1 for unknown.
    if (enc && equalsIgnoreCase(trimSpace(*enc), "gzip")) {
      resp.headers.del("Content-Encoding");
      resp.headers.del("Content-Length");
      resp.contentLength = -1;
      resp.uncompressed = true;
    }
  }
  // A HEAD response keeps the announced length although no body follows; 204 and 304 are set to 0.
  if (req_.method == "HEAD" || status_ == 204 || status_ == 304) {
    if (req_.method != "HEAD") resp.contentLength = 0;
  }
  return resp;
}

std::size_t Transfer::takeBuffered(char* dst, std::size_t n) {
  std::size_t k = std::min(n, buf_.size() - pos_);
  std::memcpy(dst, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

// Blocks until there is at least one byte, the end or an error. For n above 0, a result of 0
// therefore means the regular end, and further reads repeat it; after an early close or a failure
// they return an Io error.
Result<std::size_t> Transfer::read(char* dst, std::size_t n) {
  if (closed_) {
    if (ended_) return std::size_t{0};
    return Error(ErrorKind::Io, "read on closed response body");
  }
  if (n == 0) return std::size_t{0};
  for (;;) {
    // Buffered bytes go out before done_ is looked at. libcurl can finish while the tail is still
    // unread, and a late error must not hide data that arrived ahead of it.
    if (pos_ < buf_.size()) return takeBuffered(dst, n);
    if (done_) {
      CURLcode rc = result_;
      if (rc != CURLE_OK) {
        // Built before finish, which destroys the slot that failure() queries.
        Error err = failure(rc);
        finish(false);
        return err;
      }
      // The slot returns to the pool as soon as the end is read, even if the caller keeps the body
      // object longer.
      finish(true);
      ended_ = true;
      return std::size_t{0};
    }
    if (paused_) {
      // Hands back what libcurl held; may call onWrite from inside.
      paused_ = false;
      // The flag is cleared before this call, because onWrite running inside it may pause again
      // and set it anew.
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
      if (pos_ < buf_.size()) continue;
    }
    if (Error err = pump(false); !err.ok()) {
      finish(false);
      return err;
    }
  }
}

// Each round checks the context and the timers, lets libcurl work, collects its completion
// message, and waits only if the phase's goal is not reached. In the body phase a single unread
// byte is enough to return.
Error Transfer::pump(bool headerPhase) {
  for (;;) {
    if (req_.ctx && req_.ctx->done()) {
      Error e = req_.ctx->err();
      // Keeps the context's own error kind, so callers can still tell why the request was stopped.
      return prefixed(e.kind(), e.message());
    }
    if (Error err = checkTimers(headerPhase); !err.ok()) return err;
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot_->multi, &running);
    if (mc != CURLM_OK) return prefixed(ErrorKind::Network, curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (headerPhase ? (headersDone_ || done_) : (pos_ < buf_.size() || done_)) return {};
    curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(pollTimeout().count()), nullptr);
  }
}

Error Transfer::checkTimers(bool headerPhase) const {
  auto now = Clock::now();
  if (req_.deadline && now >= *req_.deadline) {
    return prefixed(ErrorKind::Timeout,
                    std::string("timeout: client time limit exceeded while ") +
                        (headerPhase ? "awaiting headers" : "reading body"));
  }
  // The deadline above covers the whole request. The limits below apply only until the first
  // status line, even an interim one.
  if (!headerPhase || sawStatus_) return {};
  // Microseconds since the start, each 0 until its phase is complete. Together they show whether
  // the transfer is connecting, in its TLS handshake or waiting for headers.
  curl_off_t connectUs = 0, pretransferUs = 0;
  curl_easy_getinfo(slot_->easy, CURLINFO_CONNECT_TIME_T, &connectUs);
  curl_easy_getinfo(slot_->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
  auto elapsed = now - start_;
  auto us = [](curl_off_t v) { return std::chrono::microseconds(v); };
  // The connection is ready, so the header limit counts from this point: ready after 120 ms with a
  // limit of 30 s fails after 30.12 s.
  if (pretransferUs > 0) {
    if (settings_.responseHeaderTimeout &&
        elapsed > us(pretransferUs) + *settings_.responseHeaderTimeout) {
      return prefixed(ErrorKind::Timeout, "timeout awaiting response headers");
    }
  } else if (connectUs == 0) {
    if (elapsed > settings_.dialer.connectTimeout) {
      if (!proxyHostPort_.empty()) {
        return prefixed(ErrorKind::Proxy,
                        "proxyconnect tcp: dial tcp " + proxyHostPort_ + ": i/o timeout");
      }
      return prefixed(ErrorKind::Timeout, "dial tcp " + url_.hostPort() + ": i/o timeout");
    }
  } else if (elapsed > us(connectUs) + settings_.tlsHandshakeTimeout) {
    return prefixed(ErrorKind::Timeout, "TLS handshake timeout");
  }
  return {};
}

milliseconds Transfer::pollTimeout() const {
  milliseconds t = kMaxPoll;
  auto now = Clock::now();
  auto until = [&](Clock::time_point at) {
    // The cast truncates, so 1 ms is added to avoid waking just before the deadline: 99.6 ms left
    // gives 100. The clamp lets each deadline only shorten the wait and turns one already past
    // into 1 ms.
    auto left = duration_cast<milliseconds>(at - now) + milliseconds(1);
    t = std::clamp(left, milliseconds(1), t);
  };
  if (req_.deadline) until(*req_.deadline);
  if (req_.ctx && req_.ctx->deadline()) until(*req_.ctx->deadline());
  return t;
}

// Needs slot_, so it has to run before finish. It collects what libcurl knows about the transfer
// and leaves the wording to curlError.
Error Transfer::failure(CURLcode code) const {
  CurlFailure f;
  f.code = code;
  f.method = req_.method;
  f.url = req_.url;
  f.hostPort = url_.hostPort();
  f.proxyHostPort = proxyHostPort_;
  curl_easy_getinfo(slot_->easy, CURLINFO_OS_ERRNO, &f.osErrno);
  curl_easy_getinfo(slot_->easy, CURLINFO_HTTP_CONNECTCODE, &f.connectCode);
  curl_off_t connectUs = 0;
  curl_easy_getinfo(slot_->easy, CURLINFO_CONNECT_TIME_T, &connectUs);
  f.connected = connectUs > 0;
  // The error buffer is more specific, but libcurl does not fill it for every failure.
  f.detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  f.stallSeconds = stallSeconds();
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
      code == CURLE_COULDNT_RESOLVE_PROXY) {
    // The errno of a socket that could not be made; failing that (the
    // resolver's own sockets), ask whether the descriptors ran out, the
    // likeliest cause then.
    if (socketErrno_ == EMFILE || socketErrno_ == ENFILE) f.osErrno = socketErrno_;
    if (f.osErrno != EMFILE && f.osErrno != ENFILE) {
      if (int exhausted = descriptorShortage(); exhausted != 0) f.osErrno = exhausted;
    }
  }
  return curlError(f);
}

void Transfer::finish(bool reusable) {
  // Only the first call counts, so a close or the destructor after the regular end cannot give the
  // slot back twice.
  if (closed_) return;
  closed_ = true;
  // The waker must be gone before the slot can be lent again or destroyed.
  if (waker_ != 0 && req_.ctx) req_.ctx->removeWaker(waker_);
  waker_ = 0;
  // Detaches the handle before either one is reset or destroyed; a reusable connection stays in
  // the multi handle's cache.
  if (attached_) curl_multi_remove_handle(slot_->multi, slot_->easy);
  attached_ = false;
  if (reusable && slot_) {
    curl_easy_reset(slot_->easy);  // drops pointers into this transfer
    pool_->give(std::move(slot_));
  }
  // Destroys a slot that was not given back, closing its connection; after give the pointer is
  // already null.
  slot_.reset();
  buf_.clear();
  buf_.shrink_to_fit();
}

// Owns the transfer on behalf of the response, so destroying the body also ends the transfer.
class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<std::size_t> read(char* dst, std::size_t n) override { return t_->read(dst, n); }
  void close() override { t_->close(); }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

Result<Response> curlRoundTrip(const std::shared_ptr<CurlPool>& pool,
                               const TransportSettings& settings, const Request& req,
                               const std::optional<Proxy>& proxy) {
  auto url = parseUrl(req.url);
  if (!url.ok()) return url.error().wrap(requestPrefix(req.method, req.url));
  if (url->scheme != "http" && url->scheme != "https") {
    return Error(ErrorKind::Parse, requestPrefix(req.method, req.url) +
                                       "unsupported protocol scheme \"" + url->scheme + "\"");
  }
  // The proxy is part of the key, so a connection made through one route is not picked for
  // another. Without a proxy the key begins with "|".
  std::string key = (proxy ? proxy->url : std::string()) + "|" + url->scheme + "://" +
                    url->hostPort();
  auto t = std::make_unique<Transfer>(pool, pool->take(key), settings, req, proxy, *url);
  // On failure the transfer's destructor detaches the handle and discards the slot.
  if (Error err = t->start(); !err.ok()) return err;
  Response resp = t->takeHeaders();
  // From here on the body holds the slot until it is read to its end, closed or destroyed.
  resp.body = std::make_unique<CurlBody>(std::move(t));
  return resp;
}

}  // namespace orvod::net
