// Zip archives extracted into a scratch directory: nothing may land outside
// the target, nor may the extraction leave a symbolic link behind.
#include <cstdint>

#include "download/zip_extract.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path root = orvod::fuzz::scratchDir() / "zip";
  // The target sits two levels down so that "../" entries have room to land.
  const fs::path target = root / "a" / "b" / "out";
  orvod::fuzz::resetDir(root);
  fs::create_directories(target);
  const fs::path archive = root / "in.zip";
  orvod::fuzz::writeFile(archive, data, size);
  (void)orvod::extractZipArchive(archive, target);
  orvod::fuzz::expectOnly(root, {"a", "in.zip"});
  orvod::fuzz::expectOnly(root / "a", {"b"});
  orvod::fuzz::expectOnly(root / "a" / "b", {"out"});
  return 0;
}
