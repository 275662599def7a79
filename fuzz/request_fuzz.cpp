// Request lines as the reading thread sees them: decoding, fetch results, and
// dispatch of the methods that do not start work (no install, download or
// launch is started from fuzz input).
#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/service.h"
#include "bridge/dispatcher.h"
#include "bridge/output.h"
#include "bridge/protocol.h"
#include "core/strings.h"
#include "net/fetch_results.h"
#include "scratch.h"

namespace {

struct Daemon {
  std::unique_ptr<orvod::Service> service =
      orvod::newService(orvod::fuzz::scratchDir() / "base", [](const orvod::ProgressPayload&) {});
  orvod::Output out{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
};

bool startsWork(const std::string& method) {
  static const std::set<std::string> kWork = {"install", "update", "launch", "deleteContent",
                                              "deleteEngines"};
  return kWork.count(method) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Daemon* daemon = new Daemon;
  const std::string_view text =
      orvod::trimSpace(std::string_view(reinterpret_cast<const char*>(data), size));
  if (text.empty()) return 0;
  auto decoded = orvod::decodeRequest(text);
  if (!decoded.ok()) {
    (void)orvod::encodeResponse(0, decoded.error());
    return 0;
  }
  const orvod::Request& req = decoded.value();
  if (req.method == "net-fetch-result") {
    auto parsed = orvod::net::parseNetFetchResultArgs(req.args);
    orvod::net::NetFetchResultArgs result;
    if (parsed.ok()) {
      result = std::move(parsed.value());
    } else {
      result.error = parsed.error().message();
    }
    orvod::net::completeElectronFetch(req.id, std::move(result));
    return 0;
  }
  if (startsWork(req.method)) return 0;
  orvod::dispatch(*daemon->service, daemon->out, req);
  daemon->service->ops().resume();  // a "pause" must not hold the next input
  return 0;
}
