// Streams the decompressed bytes of a gzip file. Every member's trailer
// (CRC-32 and length) is verified when its end is read, so damage anywhere,
// the trailer included, is reported; concatenated members are read in turn.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "core/error.h"

namespace orvod {

class GzipReader {
 public:
  // Opens `path` and checks that it starts with a gzip header
  // ("gzip: invalid header" otherwise, "unexpected EOF" when empty).
  static Result<std::unique_ptr<GzipReader>> open(const std::filesystem::path& path);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to `size` decompressed bytes; 0 only at the verified end of the last
  // member. Errors: "gzip: invalid checksum" for a CRC or length mismatch,
  // "unexpected EOF" for a cut stream, other format and read errors.
  Result<std::size_t> read(void* buffer, std::size_t size);

  // Reads and discards the rest of the stream, verifying it.
  Error drain();

 private:
  struct State;
  explicit GzipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvod
