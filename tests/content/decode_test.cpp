#include "content/decode.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "content_stream.h"

namespace orvod {
namespace {

long maxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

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
    auto out = zstdDecompress(bytesOf(frame));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(*out == bytesOf(data));
  }
}

}  // namespace
}  // namespace orvod
