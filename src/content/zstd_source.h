// A Zstandard stream decoded as it is read: the decoded bytes of one or more
// frames pulled from another source, a slice at a time, so that a file too
// large to hold is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "content/stream_reader.h"
#include "core/error.h"

namespace orvod {

class ZstdSource : public ByteSource {
 public:
  // Decodes everything `compressed` gives until its end. More than `limit`
  // decoded bytes fail with kZstdOverLimit (Parse); the other failures are
  // those of zstdDecompress.
  static Result<std::unique_ptr<ZstdSource>> open(ByteSource& compressed, std::uint64_t limit);
  ~ZstdSource() override;
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  Result<std::size_t> read(char* dst, std::size_t n) override;

 private:
  struct Decoder;
  ZstdSource(ByteSource& compressed, std::uint64_t limit, std::unique_ptr<Decoder> decoder);

  ByteSource& in_;
  const std::uint64_t limit_;
  std::unique_ptr<Decoder> decoder_;
  std::vector<char> buf_;  // compressed bytes read ahead
  std::size_t pos_ = 0;    // of buf_, handed to the decoder
  bool inputEnded_ = false;
  bool frameOpen_ = false;  // the decoder is inside a frame
  std::uint64_t produced_ = 0;
};

}  // namespace orvod
