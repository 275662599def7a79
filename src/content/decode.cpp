#include "content/decode.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

namespace orvod {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// How many times its compressed size a frame may claim up front (see
// zstdDecompress); ordinary content compresses far less than this.
constexpr unsigned long long kMaxReserveRatio = 64;

// Most output one decoder call gives, so that cancels are seen in between.
constexpr std::size_t kZstdSlice = 8u << 20;

// Room for the next piece of output: at least a chunk, then doubling.
void grow(Bytes& out, std::size_t used) { out.resize(used + std::max(kChunk, used)); }

}  // namespace

Result<Bytes> inflateRaw(std::span<const std::uint8_t> data) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return Error::make("inflate: cannot initialise");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  Bytes out;
  std::size_t used = 0;
  // zlib takes 32-bit counts; feed the input in slices.
  std::size_t offset = 0;
  for (;;) {
    if (zs.avail_in == 0 && offset < data.size()) {
      const std::size_t n = std::min<std::size_t>(data.size() - offset, 1u << 30);
      zs.next_in = const_cast<Bytef*>(data.data() + offset);
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    if (used == out.size()) grow(out, used);
    const std::size_t room = std::min<std::size_t>(out.size() - used, 1u << 30);
    zs.next_out = out.data() + used;
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    used += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset == data.size()) return errUnexpectedEof();
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error(ErrorKind::Parse, std::string("flate: ") + (zs.msg ? zs.msg : "corrupt input"));
    }
  }
  out.resize(used);
  return out;
}

Result<Bytes> zstdDecompress(std::span<const std::uint8_t> data, const AbortCheck& aborted,
                             std::uint64_t limit) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(),
                                                              &ZSTD_freeDStream);
  if (!ds) return Error::make("zstd: cannot create decoder");

  Bytes out;
  // Frames that record their size get it in one allocation. The header is
  // outside input, though: a dozen bytes can claim gigabytes, so the claim is
  // believed only as far as the block could plausibly expand; beyond that the
  // output grows with what the decoder really produces.
  const unsigned long long known = ZSTD_getFrameContentSize(data.data(), data.size());
  if (known != ZSTD_CONTENTSIZE_UNKNOWN && known != ZSTD_CONTENTSIZE_ERROR && known < (1ull << 32)) {
    const unsigned long long plausible = kMaxReserveRatio * data.size() + kChunk;
    out.reserve(static_cast<std::size_t>(std::min<unsigned long long>({known, plausible, limit})));
  }
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t used = 0;
  for (;;) {
    if (isAborted(aborted)) return errAborted();
    if (used == out.size()) {
      const std::size_t cap = out.capacity();
      out.resize(cap > used ? cap : used + std::max<std::size_t>(ZSTD_DStreamOutSize(), used));
    }
    // One byte of room past the limit shows a stream that would go beyond it.
    const std::uint64_t left = limit - std::min<std::uint64_t>(limit, used);
    const std::uint64_t room = left == UINT64_MAX ? left : left + 1;
    ZSTD_outBuffer ob{
        out.data() + used,
        static_cast<std::size_t>(std::min<std::uint64_t>({out.size() - used, kZstdSlice, room})),
        0};
    const std::size_t ret = ZSTD_decompressStream(ds.get(), &ob, &in);
    used += ob.pos;
    if (ZSTD_isError(ret)) {
      return Error(ErrorKind::Parse, std::string("zstd: ") + ZSTD_getErrorName(ret));
    }
    if (used > limit) return Error(ErrorKind::Parse, kZstdOverLimit);
    if (ret == 0 && in.pos == in.size) break;  // last frame complete and flushed
    // Input used up and output room left over: the decoder wants more input.
    if (in.pos == in.size && ob.pos < ob.size) return errUnexpectedEof();
  }
  out.resize(used);
  return out;
}

}  // namespace orvod
