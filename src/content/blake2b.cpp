#include "content/blake2b.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvod {
namespace {

// Bytes hashed between two abort checks.
constexpr std::size_t kHashSlice = 8u << 20;

constexpr std::size_t kBlock = 128;

constexpr std::uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// The message word order of each of the twelve rounds.
constexpr std::uint8_t kSigma[12][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                         {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                         {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                         {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                         {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                         {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                         {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                         {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                         {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                         {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
                                         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                         {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The mixing function on four words of the state, with message words x, y.
// A macro: as an inline function taking references, GCC keeps fewer of the
// words in registers.
#define ORVOD_BLAKE2B_MIX(a, b, c, d, x, y) \
  a = a + b + (x);                          \
  d = std::rotr(d ^ a, 32);                 \
  c = c + d;                                \
  b = std::rotr(b ^ c, 24);                 \
  a = a + b + (y);                          \
  d = std::rotr(d ^ a, 16);                 \
  c = c + d;                                \
  b = std::rotr(b ^ c, 63);

// One round on the state words v0..v15; `r` is a constant, so the message
// words are picked without a table lookup at run time. (Named words, not an
// array: GCC keeps them in registers only then.)
#define ORVOD_BLAKE2B_ROUND(r)                                             \
  ORVOD_BLAKE2B_MIX(v0, v4, v8, v12, m[kSigma[r][0]], m[kSigma[r][1]]);    \
  ORVOD_BLAKE2B_MIX(v1, v5, v9, v13, m[kSigma[r][2]], m[kSigma[r][3]]);    \
  ORVOD_BLAKE2B_MIX(v2, v6, v10, v14, m[kSigma[r][4]], m[kSigma[r][5]]);   \
  ORVOD_BLAKE2B_MIX(v3, v7, v11, v15, m[kSigma[r][6]], m[kSigma[r][7]]);   \
  ORVOD_BLAKE2B_MIX(v0, v5, v10, v15, m[kSigma[r][8]], m[kSigma[r][9]]);   \
  ORVOD_BLAKE2B_MIX(v1, v6, v11, v12, m[kSigma[r][10]], m[kSigma[r][11]]); \
  ORVOD_BLAKE2B_MIX(v2, v7, v8, v13, m[kSigma[r][12]], m[kSigma[r][13]]);  \
  ORVOD_BLAKE2B_MIX(v3, v4, v9, v14, m[kSigma[r][14]], m[kSigma[r][15]]);

// Compresses one 128-byte block into `h`; `counted0` and `counted1` (the
// high half) count the bytes hashed up to the end of this block, `last`
// marks the final block.
void compress(std::array<std::uint64_t, 8>& h, const std::uint8_t* block, std::uint64_t counted0,
              std::uint64_t counted1, bool last) {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  std::uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3];
  std::uint64_t v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  std::uint64_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
  std::uint64_t v12 = kIv[4] ^ counted0, v13 = kIv[5] ^ counted1;
  std::uint64_t v14 = last ? ~kIv[6] : kIv[6], v15 = kIv[7];
  ORVOD_BLAKE2B_ROUND(0)
  ORVOD_BLAKE2B_ROUND(1)
  ORVOD_BLAKE2B_ROUND(2)
  ORVOD_BLAKE2B_ROUND(3)
  ORVOD_BLAKE2B_ROUND(4)
  ORVOD_BLAKE2B_ROUND(5)
  ORVOD_BLAKE2B_ROUND(6)
  ORVOD_BLAKE2B_ROUND(7)
  ORVOD_BLAKE2B_ROUND(8)
  ORVOD_BLAKE2B_ROUND(9)
  ORVOD_BLAKE2B_ROUND(10)
  ORVOD_BLAKE2B_ROUND(11)
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
}

#undef ORVOD_BLAKE2B_ROUND
#undef ORVOD_BLAKE2B_MIX

}  // namespace

Blake2bDigest blake2b256(std::span<const std::uint8_t> data) {
  Blake2bHasher hasher;
  hasher.update(data);
  return hasher.finish();
}

Result<Blake2bDigest> blake2b256(std::span<const std::uint8_t> data, const AbortCheck& aborted) {
  Blake2bHasher hasher;
  for (std::size_t off = 0; off < data.size(); off += kHashSlice) {
    if (isAborted(aborted)) return errAborted();
    hasher.update(data.subspan(off, std::min(kHashSlice, data.size() - off)));
  }
  return hasher.finish();
}

Blake2bHasher::Blake2bHasher() {
  std::copy(std::begin(kIv), std::end(kIv), h_.begin());
  // The parameter block: a 32-byte digest, no key, fan-out and depth 1.
  h_[0] ^= 0x01010000ULL ^ std::tuple_size_v<Blake2bDigest>;
}

void Blake2bHasher::count(std::uint64_t bytes) {
  counted_[0] += bytes;
  if (counted_[0] < bytes) ++counted_[1];
}

void Blake2bHasher::update(std::span<const std::uint8_t> data) {
  // A block is compressed only once more bytes follow it: the last one is
  // compressed by finish(), marked as the last.
  if (data.empty()) return;
  if (held_ > 0 || data.size() <= kBlock) {
    const std::size_t take = std::min(kBlock - held_, data.size());
    std::memcpy(block_.data() + held_, data.data(), take);
    held_ += take;
    data = data.subspan(take);
    if (data.empty()) return;
    count(kBlock);
    compress(h_, block_.data(), counted_[0], counted_[1], false);
    held_ = 0;
  }
  while (data.size() > kBlock) {
    count(kBlock);
    compress(h_, data.data(), counted_[0], counted_[1], false);
    data = data.subspan(kBlock);
  }
  std::memcpy(block_.data(), data.data(), data.size());
  held_ = data.size();
}

Blake2bDigest Blake2bHasher::finish() {
  count(held_);
  std::fill(block_.begin() + static_cast<std::ptrdiff_t>(held_), block_.end(), std::uint8_t{0});
  compress(h_, block_.data(), counted_[0], counted_[1], true);
  Blake2bDigest out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(h_[i / 8] >> (8 * (i % 8)));
  }
  return out;
}

Blake2bDigest blake2b256(std::string_view data) {
  return blake2b256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string hexUpper(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace orvod
