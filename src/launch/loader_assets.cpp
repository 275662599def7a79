/*
 * Locates the loader by the first source that is set: environment variables, then the place of our
 * own executable. A source that is set is final, so a directory without the DLL gives `present`
 * false and the next source is not tried.
 */
#include "launch/loader_assets.h"

#include <cstdlib>
#include <filesystem>

#include "sys/own_executable.h"

namespace orvod::launch {
namespace {

namespace fs = std::filesystem;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

LoaderAssets inDir(const fs::path& dir) {
  LoaderAssets a;
  a.loaderDll = (dir / "ORVO.Loader.dll").string();
  a.keyPath = (dir / "signing_key").string();
  std::error_code ec;
  a.present = fs::exists(a.loaderDll, ec);
  return a;
}

}  // namespace

LoaderAssets findLoaderAssetsFor(const std::optional<std::string>& ownExecutable) {
  if (std::string dll = envOrEmpty("ORVO_LOADER_DLL"); !dll.empty()) {
    // The path is taken as given; `present` is true without looking at the disk.
    return {dll, envOrEmpty("ORVO_LOADER_PUBKEY"), true};
  }
  if (std::string dir = envOrEmpty("ORVO_LOADER_DIR"); !dir.empty()) return inDir(dir);
  if (ownExecutable && !ownExecutable->empty()) {
    // For /opt/orvo/bin/daemon this gives /opt/orvo-loader.
    return inDir(
        (fs::path(*ownExecutable).parent_path() / ".." / ".." / "orvo-loader").lexically_normal());
  }
  return {};
}

LoaderAssets findLoaderAssets() { return findLoaderAssetsFor(ownExecutablePath()); }

}  // namespace orvod::launch
