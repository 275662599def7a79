#include "content/zstd_source.h"

#include <zstd.h>

#include <algorithm>
#include <string>

#include "content/decode.h"

namespace orvod {
namespace {

constexpr std::size_t kInChunk = 32 * 1024;

}  // namespace

struct ZstdSource::Decoder {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ~Decoder() { ZSTD_freeDStream(ds); }
};

Result<std::unique_ptr<ZstdSource>> ZstdSource::open(ByteSource& compressed, std::uint64_t limit) {
  auto decoder = std::make_unique<Decoder>();
  if (decoder->ds == nullptr) return Error::make("zstd: cannot create decoder");
  return std::unique_ptr<ZstdSource>(new ZstdSource(compressed, limit, std::move(decoder)));
}

ZstdSource::ZstdSource(ByteSource& compressed, std::uint64_t limit,
                       std::unique_ptr<Decoder> decoder)
    : in_(compressed), limit_(limit), decoder_(std::move(decoder)) {}

ZstdSource::~ZstdSource() = default;

Result<std::size_t> ZstdSource::read(char* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  // One byte of room past the limit shows a stream that would go beyond it.
  const std::uint64_t left = limit_ - std::min(limit_, produced_);
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(n, left + 1));
  for (;;) {
    if (pos_ == buf_.size() && !inputEnded_) {
      buf_.resize(kInChunk);
      auto got = in_.read(buf_.data(), buf_.size());
      if (!got.ok()) return got.error();
      buf_.resize(*got);
      pos_ = 0;
      inputEnded_ = *got == 0;
    }
    ZSTD_inBuffer in{buf_.data(), buf_.size(), pos_};
    ZSTD_outBuffer out{dst, room, 0};
    const std::size_t ret = ZSTD_decompressStream(decoder_->ds, &out, &in);
    if (ZSTD_isError(ret)) {
      return Error(ErrorKind::Parse, std::string("zstd: ") + ZSTD_getErrorName(ret));
    }
    // A call that moved nothing says nothing about the frame (with no input
    // left after a finished frame, the decoder asks for the next header).
    if (in.pos != pos_ || out.pos != 0) frameOpen_ = ret != 0;
    pos_ = in.pos;
    produced_ += out.pos;
    if (produced_ > limit_) return Error(ErrorKind::Parse, kZstdOverLimit);
    if (out.pos > 0) return out.pos;
    // Nothing more will come: inside a frame that is a truncated stream.
    if (pos_ == buf_.size() && inputEnded_) {
      if (frameOpen_) return errUnexpectedEof();
      return std::size_t{0};
    }
  }
}

}  // namespace orvod
