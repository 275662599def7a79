// Ties a database connection to the running operation: a cancel interrupts
// the statement in progress, so that storing or reading one very large file
// does not hold the cancel up. The interrupted call fails; the caller, seeing
// the operation aborted, answers "aborted".
//
// Create it after the connection's lease and let it go before: the cancel may
// come from another thread only while this object lives.
#pragma once

#include "core/context.h"
#include "core/operation.h"
#include "sql/db.h"

namespace orvod {

class InterruptOnCancel {
 public:
  InterruptOnCancel(OperationControl& ops, sql::Connection& conn);
  ~InterruptOnCancel();
  InterruptOnCancel(const InterruptOnCancel&) = delete;
  InterruptOnCancel& operator=(const InterruptOnCancel&) = delete;

 private:
  ContextPtr ctx_;  // the operation's, or empty when none runs
  Context::WakerId waker_ = 0;
};

}  // namespace orvod
