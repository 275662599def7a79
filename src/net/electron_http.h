// The front-end route: HTTP requests carried out by the front end's network
// stack. The back end writes a "net-fetch" line naming the request and two
// exchange files in the downloads directory, waits for the matching
// "net-fetch-result" (fetch_results.h), and serves the body from the file the
// front end wrote. Bodies travel through files, metadata through lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_types.h"
#include "net/request_route.h"

namespace orvod {
class OperationControl;
}

namespace orvod::net {

// ORVO_HTTP_VIA_ELECTRON is exactly "1"; read at every call.
bool electronHTTPEnabled();

// Time allowed for one fetch: `operation` while the operation slot holds an
// operation client, `idle` otherwise (or less, when the request's context has
// a sooner deadline). The back end waits `grace` longer before it gives up.
struct ElectronFetchLimits {
  std::chrono::milliseconds idle{8'000};
  std::chrono::milliseconds operation{1'200'000};
  std::chrono::milliseconds grace{5'000};
};

// Go-style canonical header name: "content-type" -> "Content-Type". A name
// holding anything but token characters is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

class ElectronRoute final : public FrontendRoute {
 public:
  ElectronRoute(OperationControl& ops, std::filesystem::path downloadsDir,
                ElectronFetchLimits limits = {});

  bool enabled() const override { return electronHTTPEnabled(); }
  // One fetch through the front end. Failures other than errAborted make the
  // caller repeat the request directly; the request body stays in memory, so
  // the repeat sends it in full. The body file is deleted before returning.
  Result<Response> send(Request& req) override;

 private:
  OperationControl& ops_;
  const std::filesystem::path downloadsDir_;
  const ElectronFetchLimits limits_;
};

// A response served from the file the front end wrote: status 0 or less reads
// as 200, "Content-Length" is added when the front end reported none, the
// content length is the file size in every case, and closing the body deletes
// the file. A file that cannot be opened is left alone; one whose size cannot
// be read is deleted.
Result<Response> openElectronResponse(const Request& req, int status,
                                      const std::map<std::string, std::string>& headers,
                                      const std::filesystem::path& destPath);

}  // namespace orvod::net
