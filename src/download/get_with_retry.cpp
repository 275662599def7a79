/*
 * Runs a GET, reads the whole body and hands it to the caller's decode, repeating the round when a
 * failure looks temporary. Request, status and decode failures each go through the same two
 * lambdas: log writes the line, and again either ends the loop with an error or sleeps and lets it
 * continue.
 */
#include "download/get_with_retry.h"

#include <fmt/format.h>

#include <chrono>

#include "core/log.h"
#include "core/operation.h"
#include "download/download_errors.h"
#include "net/http_types.h"
#include "net/request_route.h"

namespace orvod {

Error getWithRetry(OperationControl& ops, const std::string& url, const RetriedGet& get) {
  // The conditional yields a temporary std::function, which this reference keeps alive until the
  // function returns.
  const auto& retryable = get.isRetryable ? get.isRetryable : isRetryableDownloadErr;
  auto log = [&](std::string_view step, int attempt, const Error& err) {
    if (!get.what.empty()) {
      logf("{} {} attempt {}/{} failed: {}", get.what, step, attempt, RetriedGet::kAttempts,
           err.message());
    }
  };
  for (int attempt = 1;; ++attempt) {
    if (ops.isAborted()) return errAborted();
    // Whether to go on after a failed attempt; the pause may end in a cancel.
    auto again = [&](const Error& err, bool worthIt) -> Error {
      // The last attempt returns its error without sleeping first. A success from this lambda
      // means "go on".
      if (attempt >= RetriedGet::kAttempts || !worthIt) return err;
      return ops.sleep(std::chrono::milliseconds(500 * attempt));
    };

    auto resp = net::httpGet(ops, url);
    if (!resp.ok()) {
      const Error err = resp.error();
      if (err.is(ErrorKind::Aborted)) return errAborted();
      log("fetch", attempt, err);
      if (Error stop = again(err, retryable(err)); !stop.ok()) return stop;
      continue;
    }
    const int status = resp->statusCode;
    if (get.checkStatus && (status < 200 || status > 299)) {
      resp->close();
      const Error err(ErrorKind::Http, fmt::format("Unexpected status: {}", status));
      log("fetch", attempt, err);
      // The status alone decides here, without asking isRetryable: 503 is tried again, 404 ends at
      // once.
      if (Error stop = again(err, status == 429 || status >= 500); !stop.ok()) return stop;
      continue;
    }
    auto body = net::readAll(*resp, get.maxBody);
    resp->close();
    // A failed read is passed on as well, so decode must handle a Result that holds an error.
    const Error err = get.decode(std::move(body));
    if (err.ok()) return {};
    log("decode", attempt, err);
    if (Error stop = again(err, !err.is(ErrorKind::Aborted) && retryable(err)); !stop.ok())
      return stop;
  }
}

}  // namespace orvod
