// Read access to a zip archive through its central directory: the entries in
// central-directory order with their recorded attributes, and a stream of each
// entry's data whose CRC is checked when its end is read.
// One reader per thread; entry streams must not outlive their reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace orvod {

struct ZipEntryInfo {
  std::string name;  // the bytes as stored, whatever their encoding
  bool isDir = false;  // name ends in "/" or the attributes mark a directory
  // Permission bits recorded for the entry: the Unix mode's low nine bits for
  // archives made on Unix or macOS; 0666 (0444 when marked read-only) for FAT,
  // VFAT and NTFS archives and when no mode was recorded.
  mode_t perm = 0666;
  // Uncompressed size as the central directory records it: outside input,
  // so only an upper bound for what a reader should accept.
  std::uint64_t size = 0;
};

class ZipEntryStream {
 public:
  virtual ~ZipEntryStream() = default;
  // Up to `size` bytes; 0 at the end of the entry. A checksum mismatch is
  // reported by the read that reaches the end.
  virtual Result<std::size_t> read(void* buffer, std::size_t size) = 0;
};

class ZipReader {
 public:
  // Reads the central directory; a file that is not a zip archive fails here.
  static Result<std::unique_ptr<ZipReader>> open(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::uint64_t size() const;
  Result<ZipEntryInfo> entry(std::uint64_t index) const;
  // Fails for unsupported compression methods and encrypted entries.
  Result<std::unique_ptr<ZipEntryStream>> openEntry(std::uint64_t index) const;

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvod
