// Where the separate loader assembly and its signing key are.
#pragma once

#include <optional>
#include <string>

namespace orvod::launch {

struct LoaderAssets {
  std::string loaderDll;
  std::string keyPath;
  bool present = false;
};

// From ORVO_LOADER_DLL (with ORVO_LOADER_PUBKEY), else ORVO_LOADER_DIR, else
// "../../orvo-loader" beside our own executable. Whether the key exists is
// never tested.
LoaderAssets findLoaderAssets();
// The same, with our own executable's path given.
LoaderAssets findLoaderAssetsFor(const std::optional<std::string>& ownExecutable);

}  // namespace orvod::launch
