/*
 * Registers a waker that interrupts the connection and removes it on destruction; without a
 * context both steps are skipped.
 */
#include "sql/interrupt_on_cancel.h"

namespace orvod {

InterruptOnCancel::InterruptOnCancel(OperationControl& ops, sql::Connection& conn)
    : ctx_(ops.slot().ctx) {
  if (ctx_) waker_ = ctx_->addWaker([&conn] { conn.interrupt(); });
}

InterruptOnCancel::~InterruptOnCancel() {
  if (ctx_) ctx_->removeWaker(waker_);
}

}  // namespace orvod
