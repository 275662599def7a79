// One GET with retry for the documents fetched whole (the content manifest,
// the engine and module manifests): up to five attempts, `attempt` x 500 ms
// apart, the pauses taken on the operation's clock so that a cancel ends
// them at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvod {

class OperationControl;

struct RetriedGet {
  static constexpr int kAttempts = 5;

  // Names the per-attempt log lines ("<what> fetch attempt 2/5 failed: ...",
  // "<what> decode attempt ..."); empty: no log lines.
  std::string_view what;
  // Whether a failure deserves another attempt. Empty: isRetryableDownloadErr.
  std::function<bool(const Error&)> isRetryable;
  // On: an answer outside 2xx fails the attempt with "Unexpected status: N",
  // tried again for 429 and 5xx. Off: whatever body arrives is taken.
  bool checkStatus = true;
  // The longest body taken; a longer one fails the attempt (kind Limit, not
  // tried again) before it is all read.
  std::size_t maxBody = 64u << 20;
  // Takes the body of an answer (or the error that cut it off). Its error is
  // a decode failure: logged, and tried again when `isRetryable` accepts it.
  std::function<Error(Result<std::string> body)> decode;
};

// Success once `get.decode` accepted a body. A cancel before an attempt,
// during a request or during a pause gives errAborted; otherwise the error of
// the last attempt, unchanged.
Error getWithRetry(OperationControl& ops, const std::string& url, const RetriedGet& get);

}  // namespace orvod
