// Decoders for stored and transferred content: raw DEFLATE (no zlib or gzip
// wrapper) and Zstandard. Both take a whole block and give the whole decoded
// bytes, with the decoders' default limits.
#pragma once

#include <cstdint>
#include <span>

#include "content/bytes.h"
#include "core/error.h"

namespace orvod {

// A stream that stops before its final block fails with "unexpected EOF"
// (kind UnexpectedEof); malformed data fails with zlib's message (Parse).
Result<Bytes> inflateRaw(std::span<const std::uint8_t> data);

// Decodes one or more Zstandard frames, also frames that do not record their
// content size. A decoder that cannot be created fails with kind Other;
// malformed data with the decoder's message (Parse); data that ends inside a
// frame with "unexpected EOF" (UnexpectedEof); data that decodes to more
// than `limit` bytes (the size its sender declared) with kZstdOverLimit
// (Parse), as soon as it does. Output is produced in slices with `aborted`
// asked before each: errAborted once it says so.
Result<Bytes> zstdDecompress(std::span<const std::uint8_t> data, const AbortCheck& aborted = {},
                             std::uint64_t limit = UINT64_MAX);

inline constexpr const char* kZstdOverLimit = "zstd: data decodes to more than its declared size";

}  // namespace orvod
