#include "download/download_errors.h"

#include <string>
#include <string_view>

#include "core/strings.h"

namespace orvod {
namespace {

// Fragments of transient failures, in the order they are tested. They cover
// the wordings of several network stacks, ours among them.
constexpr std::string_view kRetryableFragments[] = {
    "unexpected eof",
    "connection reset",
    "broken pipe",
    "timeout",
    "tempor",
    "connectex",
    "connection attempt failed",
    "failed to respond",
    "no such host",
    "i/o timeout",
    "wsarecv",
    "proxyconnect",
    "actively refused",
    "network_changed",
    "err_network",
    "internet_disconnected",
    "connection aborted",
    // Our transport's own words for a refused connection and for a server
    // that hung up before answering; other stacks say "actively refused" and
    // a bare end of stream for the same events.
    "connection refused",
    "closed the connection without a response",
};

constexpr std::string_view kCorruptionFragments[] = {
    "hash mismatch",
    "unexpected eof",
    "unexpected end of stream",
    "corrupt",
};

bool containsAny(const std::string& text, auto& fragments) {
  for (std::string_view f : fragments) {
    if (text.find(f) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool isRetryableDownloadErr(const Error& err) {
  if (err.ok()) return false;
  if (err.is(ErrorKind::Eof) || err.is(ErrorKind::UnexpectedEof)) return true;
  return containsAny(toLowerAscii(err.message()), kRetryableFragments);
}

bool isContentCorruptionErr(const Error& err) {
  if (err.ok()) return false;
  return containsAny(toLowerAscii(err.message()), kCorruptionFragments);
}

}  // namespace orvod
