// Gzip-compressed tar archives extracted into a scratch directory, whole and
// filtered: nothing may land outside the target, nor may the extraction leave
// a symbolic link behind.
#include <cstdint>
#include <string_view>

#include "download/targz_extract.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path root = orvod::fuzz::scratchDir() / "targz";
  // The targets sit two levels down so that "../" entries have room to land.
  const fs::path target = root / "a" / "b" / "out";
  const fs::path flat = root / "a" / "b" / "flat";
  orvod::fuzz::resetDir(root);
  fs::create_directories(target);
  fs::create_directories(flat);
  const fs::path archive = root / "in.tar.gz";
  orvod::fuzz::writeFile(archive, data, size);
  (void)orvod::extractTarGz(archive, target);
  (void)orvod::extractTarGzFiltered(archive, flat, [](std::string_view name) {
    return name.find("lib") != std::string_view::npos;
  });
  orvod::fuzz::expectOnly(root, {"a", "in.tar.gz"});
  orvod::fuzz::expectOnly(root / "a", {"b"});
  orvod::fuzz::expectOnly(root / "a" / "b", {"out", "flat"});
  return 0;
}
