/*
 * Fetches a URL with one GET and streams the body to disk chunk by chunk, so memory use does not
 * grow with the file. downloadOnce does the work and returns an Attempt, which pairs the error
 * with any pause the server asked for. downloadFile passes on just the error, while
 * downloadFileWithRetry uses both parts to decide whether to go again and how long to wait.
 * Pausing, cancelling, sleeping and retry events all go through the OperationControl that the
 * caller supplies.
 */
#include "download/file_download.h"

#include <fcntl.h>
#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/operation.h"
#include "core/stages.h"
#include "download/download_errors.h"
#include "download/progress_throttle.h"
#include "download/registry_settings.h"
#include "download/retry_after.h"
#include "net/http_types.h"
#include "net/request_route.h"
#include "sys/numbers.h"
#include "sys/own_files.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// Prefers the status the server sent. When that is empty, the text is built from the code, and a
// code without a known text gives the bare number.
std::string statusLine(const net::Response& resp) {
  if (!resp.status.empty()) return resp.status;
  std::string_view text = net::statusText(resp.statusCode);
  return text.empty() ? std::to_string(resp.statusCode)
                      : fmt::format("{} {}", resp.statusCode, text);
}

struct Attempt {
  // Left implicit so that downloadOnce can return a plain Error, or {} for success, wherever the
  // server asked for no pause.
  Attempt(Error e = {},  // NOLINT(google-explicit-constructor)
          std::optional<std::chrono::milliseconds> pause = std::nullopt)
      : err(std::move(e)), serverPause(pause) {}

  Error err;
  // The pause a busy server asked for; its answer is worth another attempt.
  std::optional<std::chrono::milliseconds> serverPause;
};

Attempt downloadOnce(OperationControl& ops, std::string_view url, const std::filesystem::path& path,
                     std::string_view token, const ByteProgressFn& onProgress,
                     const BeforeWriteCheck& check) {
  net::Headers headers;
  headers.set("User-Agent", kLauncherUserAgent);
  if (!token.empty() && isRegistryApiUrl(url)) {
    headers.set("Authorization", fmt::format("Bearer {}", token));
  }
  auto req = net::newRequest("GET", std::string(url), std::move(headers));
  if (!req.ok()) return req.error();

  auto sent = net::doHTTP(ops, std::move(*req));
  if (!sent.ok()) return sent.error();
  net::Response& resp = *sent;
  if (resp.statusCode < 200 || resp.statusCode > 299) {
    const auto asked = retryAfterPause(resp);
    resp.close();
    return {Error(ErrorKind::Http, fmt::format("download failed: {} ({})", statusLine(resp), url)),
            asked};
  }
  std::int64_t total = 0;
  // A missing or unreadable length leaves total at 0, which skips the check below and reaches
  // onProgress as an unknown total.
  if (auto length = resp.headers.get("content-length")) {
    if (auto n = parseInt(*length); n.ok()) total = *n;
  }
  // Nothing is resumed here, so the bytes still to come and the whole size are the same number.
  // Asking before the open matters because O_TRUNC would already have emptied an existing file by
  // the time the check refused.
  if (check && total > 0) {
    if (Error e = check(total, total); !e.ok()) {
      resp.close();
      return e;
    }
  }

  auto opened = openOwnFile(path, O_WRONLY | O_TRUNC, 0644);
  if (!opened.ok()) return opened.error();
  UniqueFd fd = std::move(*opened);

  std::vector<char> buffer(kBufferSize);
  std::int64_t downloaded = 0;
  auto lastEmit = ops.clock().now();
  for (;;) {
    // Asked before each read, so a pause or cancel takes effect between chunks of at most 64 KiB.
    if (Error e = ops.waitIfPausedOrCancelled(); !e.ok()) return e;
    auto n = resp.read(buffer.data(), buffer.size());
    if (!n.ok()) return mapAbortErr(n.error());
    if (*n == 0) break;
    if (Error e = writeAll(fd.get(), buffer.data(), *n, path.native()); !e.ok()) return e;
    downloaded += static_cast<std::int64_t>(*n);
    if (onProgress && shouldEmitProgress(lastEmit, ops.clock().now()))
      onProgress(downloaded, total);
  }
  // Closed explicitly because some file systems report a failed write only at close; success must
  // not be returned before that is known.
  if (Error e = closeFile(fd, path.native()); !e.ok()) return e;
  // Not throttled, so a download that ends within the first second still reports its final count
  // once.
  if (onProgress) onProgress(downloaded, total);
  return {};
}

}  // namespace

Error downloadFile(OperationControl& ops, std::string_view url, const std::filesystem::path& path,
                   std::string_view token, const ByteProgressFn& onProgress,
                   const BeforeWriteCheck& check) {
  return downloadOnce(ops, url, path, token, onProgress, check).err;
}

Error downloadFileWithRetry(OperationControl& ops, std::string_view url,
                            const std::filesystem::path& path, std::string_view token,
                            const ByteProgressFn& onProgress, std::string_view stage,
                            const BeforeWriteCheck& check) {
  const std::string stageName =
      stage.empty() ? orvod::stage::kDownloadingContent : std::string(stage);
  // The loop has no end condition of its own: the check against kFileDownloadAttempts below
  // returns the last attempt's error.
  for (int attempt = 1;; ++attempt) {
    if (Error e = ops.waitIfPausedOrCancelled(); !e.ok()) return e;
    std::error_code ec;
    // The error_code overload does not throw, and its result is ignored: a missing file is normal
    // on the first round.
    std::filesystem::remove(path, ec);
    const Attempt tried = downloadOnce(ops, url, path, token, onProgress, check);
    const Error& err = tried.err;
    if (err.ok()) return {};
    // A requested pause makes the failure retryable even if isRetryableDownloadErr would refuse
    // it. A pause of 0 ms counts too, since the test is for presence and not for length. A cancel
    // ends the loop before either is considered.
    if (err.is(ErrorKind::Aborted) || attempt == kFileDownloadAttempts ||
        !(tried.serverPause || isRetryableDownloadErr(err))) {
      return err;
    }
    // Messages name the attempt about to start: after the first failure they say 2/5.
    const int next = attempt + 1;
    ops.emit(ProgressPayload{
        .stage = stageName,
        .message = fmt::format("Повтор подключения {}/{}", next, kFileDownloadAttempts)});
    logf("download retry {}/{}: {}", next, kFileDownloadAttempts, err.message());
    // A cancel is seen next round.
    (void)ops.sleep(tried.serverPause.value_or(std::chrono::seconds(attempt)));
  }
}

}  // namespace orvod
