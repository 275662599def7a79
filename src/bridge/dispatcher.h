// The method table: runs one decoded request and writes its one response.
#pragma once

#include "bridge/protocol.h"

namespace orvod {

class Output;
class Service;

// Runs the method of `req` on the calling thread and writes its response.
// Never throws: an unexpected exception becomes an ok-false response.
void dispatch(Service& service, Output& out, const Request& req);

}  // namespace orvod
