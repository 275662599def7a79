// The resumable download used for the content zip and the engine and module
// archives: the bytes already in the target file are the only resume state.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "download/space_check.h"

namespace orvod {

class OperationControl;

inline constexpr int kResumeAttempts = 5;

// Downloads `url` into `target`, resuming after the bytes already there, with
// up to five attempts (pauses of 0.5, 1, 1.5 and 2 s after retryable
// failures). A 429 or 503 answer with "Retry-After" is tried again after the
// pause it asks for (at most 60 s); other statuses than 200/206 are not.
// Progress goes to `ops.emit` as stage "downloading-content". `check`, when
// set, is asked before the first byte of an attempt is written (see
// BeforeWriteCheck). Returns success, errAborted on cancel, "Unexpected
// status: N" for a status other than 200/206, "download failed" when the
// last attempt was used up by a restart, or the last attempt's error. The
// target survives every failure except a range the server rejects (416) and
// a full disk, which delete it. Runs on the caller's thread.
Error downloadWithResume(OperationControl& ops, std::string_view url,
                         const std::filesystem::path& target, const BeforeWriteCheck& check = {});

}  // namespace orvod
