// Server status bodies: decoding, and writing the record back out the way the
// front end receives it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

#include "server/server_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto info = orvod::decodeServerInfo(body);
  if (info.ok()) {
    try {
      (void)orvod::toOrderedJson(info.value()).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
    }
  }
  return 0;
}
