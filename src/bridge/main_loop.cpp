/*
 * Reads request lines and hands them out: fetch results are completed in place, other requests get
 * a detached thread each, and undecodable lines are answered at once. Because requests run side by
 * side, a cancel can be served while an install is running, and responses may come back in a
 * different order.
 */
#include "bridge/main_loop.h"

#include <thread>

#include "bridge/dispatcher.h"
#include "bridge/output.h"
#include "bridge/protocol.h"
#include "core/log.h"
#include "core/strings.h"
#include "net/fetch_results.h"

namespace orvod {
namespace {

void deliverFetchResult(const Request& req) {
  auto parsed = net::parseNetFetchResultArgs(req.args);
  net::NetFetchResultArgs result;
  if (parsed.ok()) {
    result = std::move(parsed.value());
  } else {
    // Malformed arguments are delivered as a failed fetch under the same id, so the failure
    // reaches the fetch instead of being dropped.
    result.error = parsed.error().message();
  }
  net::completeElectronFetch(req.id, std::move(result));
}

}  // namespace

LineReader::Stop runMainLoop(int inputFd, Service& service, Output& out) {
  LineReader reader(inputFd);
  while (auto line = reader.next()) {
    std::string_view text = trimSpace(*line);
    if (text.empty()) continue;
    auto decoded = decodeRequest(text);
    if (!decoded.ok()) {
      // The id is unknown when decoding fails, so the answer carries 0.
      out.writeResponse(encodeResponse(0, decoded.error()));
      continue;
    }
    Request req = std::move(decoded.value());
    if (req.method == "net-fetch-result") {
      deliverFetchResult(req);
      continue;
    }
    // Kept apart because the request is moved into the thread's closure and is gone by the time
    // the catch block needs its id.
    const std::int64_t id = req.id;
    try {
      // The closure holds references to the service and the output, so both must outlive the
      // detached threads, even past this function's return.
      std::thread([&service, &out, req = std::move(req)] { dispatch(service, out, req); })
          .detach();
    } catch (const std::system_error& e) {
      // No thread to run it on: answer rather than leave the request hanging.
      logf("cannot start a task: {}", e.what());
      out.writeResponse(encodeResponse(id, Error::make("cannot start a task")));
    }
  }
  switch (reader.stop()) {
    case LineReader::Stop::LineTooLong:
      logLine("request line longer than 1 MiB; exiting");
      break;
    case LineReader::Stop::ReadError:
      logLine("reading standard input failed; exiting");
      break;
    default:
      break;
  }
  return reader.stop();
}

}  // namespace orvod
