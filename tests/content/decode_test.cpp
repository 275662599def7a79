#include "content/decode.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "content/blake2b.h"
#include "content_stream.h"
#include "content_test_util.h"

namespace orvod {
namespace {

long maxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A dozen bytes of frame header claiming a gigabyte, then one empty last
// block: the claim must not be allocated; only what decodes is kept.
TEST(ZstdDecompress, HeaderClaimIsNotAllocatedUpFront) {
  const Bytes frame = {0x28, 0xb5, 0x2f, 0xfd,  // magic
                       0x80,                    // 4-byte content size, windowed
                       0x00,                    // 1 KiB window
                       0x00, 0x00, 0x00, 0x40,  // content size: 1 GiB
                       0x01, 0x00, 0x00};       // last block, raw, empty
  const long before = maxRssKiB();
  auto out = zstdDecompress(frame);
  if (out.ok()) {
    EXPECT_TRUE(out->empty());
  }
  EXPECT_LT(maxRssKiB() - before, 256 * 1024) << "the claimed size was allocated";
}

// Content compressing far beyond the up-front reservation still decodes in
// full, with and without its size in the frame header.
TEST(ZstdDecompress, HighlyCompressibleContentDecodesWhole) {
  std::string data(24 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  for (const bool recordSize : {true, false}) {
    SCOPED_TRACE(recordSize ? "size recorded" : "size not recorded");
    const std::string frame = test::zstdFrame(data, recordSize);
    ASSERT_FALSE(frame.empty());
    ASSERT_LT(frame.size() * 64, data.size());
    auto out = zstdDecompress(test::bytesOf(frame));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(*out == test::bytesOf(data));
  }
}

// Long work asks its abort check between slices: a digest hashed in slices
// equals the one-shot digest, and both the digest and the decoder stop with
// "aborted" once the check says so.
TEST(SlicedWork, SameResultAndStopsWhenAborted) {
  Bytes data(20u << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
  const AbortCheck never = [] { return false; };
  int asked = 0;
  const AbortCheck second = [&] { return ++asked > 1; };

  auto digest = blake2b256(data, never);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, blake2b256(std::span<const std::uint8_t>(data)));
  auto stopped = blake2b256(data, second);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), errAborted());

  const std::string frame = test::zstdFrame(std::string(data.begin(), data.end()), true);
  auto decoded = zstdDecompress(test::bytesOf(frame), never);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_TRUE(*decoded == data);
  asked = 0;
  auto cut = zstdDecompress(test::bytesOf(frame), second);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), errAborted());
}

}  // namespace
}  // namespace orvod
