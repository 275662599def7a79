/*
 * Translates a failed libcurl transfer into one Error. A switch on the result code picks the kind
 * and a fixed phrase; where one code covers several causes, the OS errno, the use of a proxy, the
 * connection state and libcurl's detail text decide between them. The request prefix then goes in
 * front of the phrase and the detail usually behind it. The descriptor probe at the end stands
 * apart: its result has the form of an errno, so a caller can pass it in as the failure's
 * `osErrno`. Nothing here keeps state between calls.
 */
#include "net/curl_errors.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/strings.h"
#include "net/http_types.h"

namespace orvod::net {
namespace {

// Returns an empty string for 0, which curlError reads as "no reason known". Errnos without a
// fixed text get the system's wording in lower case, so EACCES becomes "permission denied".
std::string errnoText(long e) {
  switch (e) {
    case EMFILE:
      return "too many open files (the process's descriptor limit is reached)";
    case ENFILE:
      return "too many open files in system";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "connection timed out";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ECONNABORTED: return "connection aborted";
    default: return e != 0 ? toLowerAscii(std::strerror(static_cast<int>(e))) : "";
  }
}

// The TLS failure named the way our classifiers (and users) recognise it.
std::string tlsText(const std::string& detail) {
  // The first match wins, so the order of the tests matters: a detail holding both "handshake
  // failure" and "SSL_ERROR_SYSCALL" is reported as a handshake failure. The copy is lower-cased
  // because the patterns are.
  std::string d = toLowerAscii(detail);
  auto has = [&](const char* s) { return d.find(s) != std::string::npos; };
  if (has("wrong version number")) {
    return "tls: first record does not look like a TLS handshake (wrong version number)";
  }
  if (has("bad record mac")) return "local error: tls: bad record MAC";
  if (has("handshake failure")) return "remote error: tls: handshake failure";
  if (has("unexpected message")) return "remote error: tls: unexpected message";
  if (has("record overflow") || has("packet length too long") || has("record too long") ||
      has("excessive message size") || has("length too long")) {
    return "tls: oversized record received (record overflow)";
  }
  if (has("protocol version")) return "remote error: tls: protocol version not supported";
  if (has("ssl_error_syscall") || has("unexpected eof")) {
    return "tls: connection closed during handshake: EOF";
  }
  return "tls: handshake failed";
}

// Finds TLS failures that arrive under the general send and receive codes, where only the detail
// text tells them from plain socket errors.
bool looksTls(const std::string& detail) {
  std::string d = toLowerAscii(detail);
  return d.find("ssl") != std::string::npos || d.find("tls") != std::string::npos;
}

}  // namespace

// The kind starts as Network, and branches that leave it alone rely on that.
Error curlError(const CurlFailure& f) {
  ErrorKind kind = ErrorKind::Network;
  std::string what;
  const bool viaProxy = !f.proxyHostPort.empty();
  const std::string reason = errnoText(f.osErrno);
  // Running out of descriptors is a local condition that can surface as a failed lookup or
  // connect. The flag changes the wording for those codes and, at the end, keeps libcurl's detail
  // out of the text.
  const bool outOfDescriptors = f.osErrno == EMFILE || f.osErrno == ENFILE;

  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = ErrorKind::Proxy;
      what = outOfDescriptors
                 ? "proxyconnect tcp: dial tcp " + f.proxyHostPort + ": socket: " + reason
                 : "proxyconnect tcp: dial tcp: lookup " + f.proxyHostPort + ": no such host";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      what = outOfDescriptors ? "dial tcp " + f.hostPort + ": socket: " + reason
                              : "dial tcp: lookup " + f.hostPort + ": no such host";
      break;
    // The shortage is tested first and leaves the kind at Network even behind a proxy. Otherwise a
    // proxy at p:8080 with ECONNREFUSED gives kind Proxy and "proxyconnect tcp: dial tcp p:8080:
    // connect: connection refused".
    case CURLE_COULDNT_CONNECT:
      // With a proxy set, libcurl only ever dials the proxy.
      if (outOfDescriptors) {
        // Not the server's fault, and not a refusal: say so.
        what = "dial tcp " + (viaProxy ? f.proxyHostPort : f.hostPort) + ": socket: " + reason;
      } else if (viaProxy) {
        kind = ErrorKind::Proxy;
        what = "proxyconnect tcp: dial tcp " + f.proxyHostPort + ": connect: " +
               (reason.empty() ? "connection failed" : reason);
      } else {
        what = "dial tcp " + f.hostPort + ": connect: " +
               (reason.empty() ? "connection failed" : reason);
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // Before any connection exists, the peer being dialled is the proxy, so the timeout is
      // charged to it and not to the URL's host.
      if (viaProxy && !f.connected) {
        kind = ErrorKind::Proxy;
        what = "proxyconnect tcp: dial tcp " + f.proxyHostPort + ": i/o timeout";
      } else if (f.connected && f.stallSeconds > 0 &&
                 f.detail.find("too slow") != std::string::npos) {
        // The stall limit and the other time limits share one result code; "too slow" in the
        // detail tells them apart. A stall limit of 30 gives "no data received for 30 s".
        kind = ErrorKind::Timeout;
        what = "i/o timeout: no data received for " + std::to_string(f.stallSeconds) + " s";
      } else {
        kind = ErrorKind::Timeout;
        what = f.connected ? "i/o timeout" : "dial tcp " + f.hostPort + ": i/o timeout";
      }
      break;
    case CURLE_PARTIAL_FILE:
      kind = ErrorKind::UnexpectedEof;
      what = "unexpected EOF";
      break;
    case CURLE_GOT_NOTHING:
      what = "server closed the connection without a response: EOF";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = ErrorKind::Http;
      what = "stopped after too many redirects";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Schemes are checked before libcurl sees the URL; what remains is a
      // reply without a status line, which libcurl calls HTTP/0.9.
      if (f.detail.find("HTTP/0.9") != std::string::npos) {
        kind = ErrorKind::Http;
        what = "malformed HTTP response";
      } else {
        kind = ErrorKind::Parse;
        what = "unsupported protocol scheme";
      }
      break;
    case CURLE_URL_MALFORMAT:
      kind = ErrorKind::Parse;
      what = "malformed URL";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      kind = ErrorKind::Http;
      what = "malformed HTTP response";
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      kind = ErrorKind::Http;
      what = "gzip: invalid compressed data";
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      kind = ErrorKind::Canceled;
      what = "context canceled";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      kind = ErrorKind::Tls;
      what = "tls: failed to verify certificate";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      kind = ErrorKind::Tls;
      what = tlsText(f.detail);
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (viaProxy && f.connectCode >= 300) {
        // The proxy refused the tunnel.
        kind = ErrorKind::Proxy;
        // An answer of 300 or above to CONNECT means there is no tunnel. This is tested before the
        // TLS and errno cases, so a 407 reads "tunnel refused: 407" plus the status phrase if
        // there is one.
        std::string text(statusText(static_cast<int>(f.connectCode)));
        what = "proxyconnect tcp: tunnel refused: " + std::to_string(f.connectCode) +
               (text.empty() ? "" : " " + text);
      } else if (looksTls(f.detail) && (f.osErrno == 0 || reason.empty())) {
        // Reached only when no errno text explains the failure. With ECONNRESET set, a detail that
        // mentions SSL goes to the next branch instead and stays a Network error, "read tcp ...:
        // connection reset by peer".
        kind = ErrorKind::Tls;
        what = tlsText(f.detail);
      } else if (!reason.empty()) {
        what = std::string(f.code == CURLE_RECV_ERROR ? "read tcp " : "write tcp ") +
               f.hostPort + ": " + reason;
      } else {
        what = f.code == CURLE_RECV_ERROR ? "read failed" : "write failed";
      }
      break;
    // Codes not listed keep the kind Network; the appended detail is then what tells them apart.
    default:
      what = "transfer failed";
      break;
  }
  std::string text = requestPrefix(f.method, f.url) + what;
  // libcurl's own words for a socket it could not make ("Couldn't connect")
  // would contradict ours.
  if (!f.detail.empty() && !outOfDescriptors) text += " (" + f.detail + ")";
  return Error(kind, std::move(text));
}

// The errno is read straight after the failed call, before anything can overwrite it. Other socket
// failures also give 0, so 0 means only "no shortage seen", and the answer holds just for the
// moment of the call.
int descriptorShortage() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

}  // namespace orvod::net
