// A file too large to hold, read from its source as a run of slices for the
// read-ahead queue (see PreparedFile): exactly its declared size, hashed as
// it passes unless its digest is already known. A source that ends before
// that size, or that has more after it, is corrupt: what a sender declares
// bounds what is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "content/blake2b.h"
#include "content/prefetch.h"
#include "content/stream_reader.h"
#include "core/error.h"

namespace orvod {

class FileSlices {
 public:
  // `what` names the file in errors. `source` must outlive this. With
  // `known`, every slice carries that digest and the bytes are not hashed:
  // for a second read of a source whose own checksum guards its bytes.
  FileSlices(std::string what, ByteSource& source, std::uint64_t size,
             std::optional<Blake2bDigest> known = std::nullopt);

  // The next slice; the one that completes the file is marked `last` and
  // carries the digest, after the source was found to end there.
  Result<PreparedFile> next(const AbortCheck& aborted);

 private:
  std::string what_;
  ByteSource& source_;
  const std::uint64_t size_;
  std::uint64_t done_ = 0;
  const std::optional<Blake2bDigest> known_;
  Blake2bHasher hasher_;
};

// Files from this size on go through FileSlices, in slices of this size.
inline constexpr std::uint64_t kSlicedFileFrom = 4u << 20;
inline constexpr std::size_t kFileSlice = 2u << 20;

}  // namespace orvod
