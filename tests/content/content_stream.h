// Builds content download responses the way a game server does: the flags
// word, then per requested file its size, optionally a compressed size, and
// the bytes (raw or one Zstandard frame).
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>

#include "content/blake2b.h"

namespace orvod::test {

inline void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

// One Zstandard frame of `data`; `recordSize` false leaves the content size
// out of the frame header, as streaming compressors do.
inline std::string zstdFrame(const std::string& data, bool recordSize = true) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, recordSize ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

enum class Record { Raw, RawSized, Zstd, ZstdNoSize };

// Appends one record; Raw is for flags 0, the rest for flags 1.
inline void putRecord(std::string& out, const std::string& data, Record kind) {
  putU32(out, static_cast<std::uint32_t>(data.size()));
  switch (kind) {
    case Record::Raw:
      out += data;
      break;
    case Record::RawSized:
      putU32(out, 0);
      out += data;
      break;
    case Record::Zstd:
    case Record::ZstdNoSize: {
      const std::string frame = zstdFrame(data, kind == Record::Zstd);
      putU32(out, static_cast<std::uint32_t>(frame.size()));
      out += frame;
      break;
    }
  }
}

// `size` bytes that do not compress, the same for the same seed.
inline std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t s = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : out) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    c = static_cast<char>(s >> 24);
  }
  return out;
}

inline std::string hashHexOf(const std::string& data) { return hexUpper(blake2b256(data)); }

}  // namespace orvod::test
