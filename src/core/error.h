// Error values shared by every subsystem.
//
// An Error is a kind plus a message. Wrapping adds context to the message and
// keeps the kind, so a cancelled operation stays recognisable as `Aborted`
// whatever layers it passed through, and texts stay exactly as written.
#pragma once

#include <cassert>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvod {

enum class ErrorKind {
  None,              // success
  Aborted,           // the operation was cancelled ("aborted")
  Canceled,          // a context was cancelled ("context canceled")
  DeadlineExceeded,  // a context's deadline passed ("context deadline exceeded")
  Eof,               // end of a stream
  UnexpectedEof,     // a stream ended before its announced size
  Timeout,           // a time limit of a transfer or a wait
  Network,           // a transport failure
  Proxy,             // a failure talking to a proxy
  Tls,               // a TLS failure
  Http,              // a protocol-level failure (status, framing)
  NotFound,          // a missing file, row or entry
  Io,                // a file system failure
  Parse,             // malformed input
  Limit,             // input beyond a fixed bound (size, nesting, count): hostile, not merely bad
  Other,
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {
    assert(kind != ErrorKind::None);
  }

  static Error make(std::string message) { return Error(ErrorKind::Other, std::move(message)); }

  // The one test of success. Neither Error nor Result converts to bool, so
  // that "if (err)" and "if (result)" cannot mean opposite things.
  bool ok() const { return kind_ == ErrorKind::None; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  const std::string& message() const { return message_; }

  // "<prefix><message>", same kind; wrapping success gives success.
  Error wrap(std::string_view prefix) const {
    if (ok()) return {};
    return Error(kind_, std::string(prefix) + message_);
  }
  // Same message and kind-preserving wrap, with a suffix (for texts like "x (%w)").
  Error wrap(std::string_view prefix, std::string_view suffix) const {
    if (ok()) return {};
    return Error(kind_, std::string(prefix) + message_ + std::string(suffix));
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  ErrorKind kind_ = ErrorKind::None;
  std::string message_;
};

// The one error every cancelled operation ends with.
inline Error errAborted() { return Error(ErrorKind::Aborted, "aborted"); }
inline Error errUnexpectedEof() { return Error(ErrorKind::UnexpectedEof, "unexpected EOF"); }
inline Error errEof() { return Error(ErrorKind::Eof, "EOF"); }

// Asked between slices of long work: true once the operation is cancelled.
// Never blocks; empty means never.
using AbortCheck = std::function<bool()>;
inline bool isAborted(const AbortCheck& check) { return check && check(); }

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(!std::get<Error>(v_).ok());
  }

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or success when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orvod
