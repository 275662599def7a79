// The reading thread: one request line after another until input ends.
#pragma once

#include "bridge/line_reader.h"

namespace orvod {

class Output;
class Service;

// Serves request lines from `inputFd` until end of input, a read error or an
// over-long line, and returns why it stopped. Fetch results are delivered on
// this thread; every other request runs on a detached thread of its own,
// which may still run when this returns.
LineReader::Stop runMainLoop(int inputFd, Service& service, Output& out);

}  // namespace orvod
