#include "download/resume_download.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/operation.h"
#include "core/stages.h"
#include "core/strings.h"
#include "download/download_errors.h"
#include "download/progress_throttle.h"
#include "download/retry_after.h"
#include "net/http_types.h"
#include "net/request_route.h"
#include "sys/numbers.h"
#include "sys/own_files.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

constexpr std::string_view kStage = stage::kDownloadingContent;
constexpr std::size_t kBufferSize = 32 * 1024;

void emitMessage(OperationControl& ops, std::string message) {
  ops.emit(ProgressPayload{.stage = std::string(kStage), .message = std::move(message)});
}

void emitBytes(OperationControl& ops, std::int64_t downloaded, std::int64_t total) {
  ProgressPayload p{.stage = std::string(kStage), .downloaded = downloaded, .total = total};
  if (total > 0) {
    p.percent =
        static_cast<int>(static_cast<double>(downloaded) / static_cast<double>(total) * 100);
  }
  ops.emit(p);
}

// The bytes of ours already there: anything but a regular file of one name
// (a planted link, say) is replaced when opened, so it counts as none.
std::int64_t partialSize(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return 0;
  return st.st_size;
}

std::int64_t headerInt(const net::Response& resp, std::string_view name) {
  auto value = resp.headers.get(name);
  if (!value) return 0;
  auto n = parseInt(*value);
  return n.ok() ? *n : 0;
}

// The size of the whole file as the response states it; 0 when unknown.
std::int64_t expectedTotal(const net::Response& resp, std::int64_t partial) {
  if (resp.statusCode != 206) return headerInt(resp, "content-length");
  if (auto range = resp.headers.get("content-range")) {
    auto slash = range->rfind('/');
    if (slash != std::string::npos) {
      auto whole = parseInt(std::string_view(*range).substr(slash + 1));
      if (whole.ok() && *whole != 0) return *whole;
    }
  }
  auto length = resp.headers.get("content-length");
  if (!length) return 0;
  auto n = parseInt(*length);
  return n.ok() ? partial + *n : 0;
}

// The first byte position a 206's "content-range" names ("bytes 10-99/100");
// nothing when the header is absent or unreadable.
std::optional<std::int64_t> rangeStart(const net::Response& resp) {
  auto range = resp.headers.get("content-range");
  if (!range) return std::nullopt;
  std::string_view v = trimSpace(*range);
  constexpr std::string_view kUnit = "bytes ";
  if (v.size() < kUnit.size() || !equalsIgnoreCase(v.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  v.remove_prefix(kUnit.size());
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  auto start = parseInt(v);
  if (!start.ok()) return std::nullopt;
  return *start;
}

void retryNotice(OperationControl& ops, int attempt,
                 std::optional<std::chrono::milliseconds> asked) {
  emitMessage(ops, fmt::format("Сеть нестабильна, повтор {}/{}", attempt + 1, kResumeAttempts));
  // A cancel is seen next round.
  (void)ops.sleep(asked.value_or(std::chrono::milliseconds(500 * attempt)));
}

enum class Next { Done, Retry, Restart };

struct AttemptResult {
  Next next = Next::Done;
  Error err;
  bool beforeBody = false;  // the request itself failed; no response came
  // The pause a busy server asked for; its answer is worth another attempt.
  std::optional<std::chrono::milliseconds> serverPause;
};

// Copies the body into `fd`, counting into `downloaded`.
Error copyBody(OperationControl& ops, net::Response& resp, int fd,
               const std::filesystem::path& target, std::int64_t& downloaded, std::int64_t total) {
  std::vector<char> buffer(kBufferSize);
  auto lastEmit = ops.clock().now();
  for (;;) {
    if (Error e = ops.waitIfPausedOrCancelled(); !e.ok()) return e;
    auto n = resp.read(buffer.data(), buffer.size());
    if (!n.ok()) return mapAbortErr(n.error());
    if (*n == 0) return {};
    if (Error e = writeAll(fd, buffer.data(), *n, target.native()); !e.ok()) return e;
    downloaded += static_cast<std::int64_t>(*n);
    if (shouldEmitProgress(lastEmit, ops.clock().now())) emitBytes(ops, downloaded, total);
  }
}

AttemptResult attemptOnce(OperationControl& ops, std::string_view url,
                          const std::filesystem::path& target, const BeforeWriteCheck& check) {
  const std::int64_t partial = partialSize(target);
  auto req = net::newRequest("GET", std::string(url));
  if (!req.ok()) return {Next::Done, req.error()};
  if (partial > 0) req->headers.set("Range", fmt::format("bytes={}-", partial));

  auto sent = net::doHTTP(ops, std::move(*req));
  if (!sent.ok()) return {Next::Retry, sent.error(), true};
  net::Response& resp = *sent;

  if (partial > 0 && resp.statusCode == 416) {
    resp.close();
    std::error_code ec;
    std::filesystem::remove(target, ec);
    emitMessage(ops, "Поврежденная докачка обнаружена, перезапускаем загрузку");
    return {Next::Restart, {}};
  }
  // Bytes that begin elsewhere than the file ends cannot be appended: they
  // would shift or repeat part of the file. Start over as for a 416.
  if (resp.statusCode == 206) {
    if (auto start = rangeStart(resp); start && *start != partial) {
      resp.close();
      std::error_code ec;
      std::filesystem::remove(target, ec);
      emitMessage(ops, "Поврежденная докачка обнаружена, перезапускаем загрузку");
      return {Next::Restart, {}};
    }
  }
  const std::int64_t total = expectedTotal(resp, partial);
  if (resp.statusCode != 200 && resp.statusCode != 206) {
    const auto asked = retryAfterPause(resp);
    resp.close();
    Error err(ErrorKind::Http, fmt::format("Unexpected status: {}", resp.statusCode));
    // A busy server that says when to come back is asked again then.
    if (asked) return {Next::Retry, std::move(err), false, asked};
    return {Next::Done, std::move(err)};
  }
  if (check && total > 0) {
    const std::int64_t incoming = total - (resp.statusCode == 206 ? partial : 0);
    if (Error err = check(incoming, total); !err.ok()) {
      resp.close();
      return {Next::Done, err};
    }
  }

  std::int64_t downloaded = 0;
  int flags = O_WRONLY;
  if (resp.statusCode == 206) {
    downloaded = partial;
    flags |= O_APPEND;
  } else {
    if (partial > 0) emitMessage(ops, "Сервер не поддержал докачку, перезапуск загрузки целиком");
    flags |= O_TRUNC;
  }
  auto opened = openOwnFile(target, flags, 0644);
  if (!opened.ok()) {
    resp.close();
    return {Next::Done, opened.error()};
  }
  UniqueFd fd = std::move(*opened);

  Error err = copyBody(ops, resp, fd.get(), target, downloaded, total);
  Error closed = closeFile(fd, target.native());
  resp.close();
  if (err.ok()) err = closed;
  if (err.ok() && total > 0 && downloaded < total) err = errUnexpectedEof();
  if (err.is(ErrorKind::DiskFull)) {
    // Resuming later is worth less than a disk that stays full meanwhile.
    std::error_code ec;
    std::filesystem::remove(target, ec);
  }
  if (!err.ok()) return {Next::Retry, err};

  ProgressPayload done{.stage = std::string(kStage), .downloaded = downloaded, .total = total};
  if (total > 0) done.percent = 100;
  ops.emit(done);
  return {Next::Done, {}};
}

}  // namespace

Error downloadWithResume(OperationControl& ops, std::string_view url,
                         const std::filesystem::path& target, const BeforeWriteCheck& check) {
  for (int attempt = 1; attempt <= kResumeAttempts; ++attempt) {
    if (Error e = ops.waitIfPausedOrCancelled(); !e.ok()) return e;
    AttemptResult r = attemptOnce(ops, url, target, check);
    if (r.next == Next::Restart) continue;  // uses up the attempt, no pause
    if (r.next == Next::Done) return r.err;
    // A cancel noticed after the body began wins over whatever the read said.
    if (r.err.is(ErrorKind::Aborted) || (!r.beforeBody && ops.isAborted())) return errAborted();
    const bool worthIt = r.serverPause.has_value() || isRetryableDownloadErr(r.err);
    if (attempt == kResumeAttempts || !worthIt) return r.err;
    retryNotice(ops, attempt, r.serverPause);
  }
  return Error(ErrorKind::Other, "download failed");
}

}  // namespace orvod
