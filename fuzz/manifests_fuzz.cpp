// Engine and module manifest bodies, and the module version lookup over a
// decoded module manifest.
#include <cstdint>
#include <string_view>

#include "engine/manifests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)orvod::decodeEngineManifest(body);
  auto modules = orvod::decodeModuleManifest(body);
  if (modules.ok()) {
    for (const auto& [name, info] : modules.value()) {
      (void)orvod::resolveModuleVersion(name, "1.0.0", modules.value());
      for (const auto& [version, v] : info.versions) {
        (void)orvod::resolveModuleVersion(name, version, modules.value());
      }
    }
  }
  return 0;
}
