// The module list of a build's "manifest.yml".
#include <cstdint>
#include <string_view>

#include "content/dependencies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)orvod::parseManifestModules(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
