// The two questions every installer asks about a failed download: is it worth
// another attempt, and does it mean the bytes on disk are damaged.
#pragma once

#include "core/error.h"

namespace orvod {

// True for a transient network or stream failure: a body cut short, a reset
// or refused connection, a time limit, a failed name lookup, a proxy that
// cannot be reached. Success is not retryable. Matches on the error's kind
// and on the text of the whole (wrapped) message.
bool isRetryableDownloadErr(const Error& err);

// True when the error says downloaded content is damaged or incomplete (a
// hash mismatch, a body that ended early, a corrupt archive).
bool isContentCorruptionErr(const Error& err);

}  // namespace orvod
