/*
 * Checks the BLAKE2b-256 code in two ways: fixed digests for known inputs, and agreement with
 * libsodium on pseudo-random data, hashed both in one call and through the incremental hasher.
 */
#include "content/blake2b.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace orvod {
namespace {

// A null key of length 0 selects unkeyed hashing. The output size is itself an input to BLAKE2b,
// so it has to be the digest's own size.
Blake2bDigest reference(std::span<const std::uint8_t> data) {
  Blake2bDigest out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

TEST(Blake2b, KnownDigests) {
  EXPECT_EQ(hexUpper(blake2b256(std::string_view())),
            "0E5751C026E543B2E8AB2EB06099DAA1D1E5DF47778F7787FAAB45CDF12FE3A8");
  EXPECT_EQ(hexUpper(blake2b256(std::string_view("abc"))),
            "BDDD813C634239723171EF3FEE98579B94964E3BB1CB3E427262C8C068D52319");
  EXPECT_EQ(hexUpper(blake2b256(std::string(1000000, 'a'))),
            "0741850F36CBA4259628355D1073E24DDB9CA0E1BFAC36FD39AE5DC2101E23A4");
}

// Every length around the block size and its multiples, fed in pieces of
// every awkward size, gives libsodium's digest.
TEST(Blake2b, AgreesWithLibsodiumWhateverThePieces) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(7);
  // As long as the largest length below, 70384 bytes; the fixed seed makes failures repeatable.
  std::vector<std::uint8_t> data(3 * 128 + 70000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (const std::size_t len :
       {0, 1, 63, 127, 128, 129, 255, 256, 257, 383, 384, 385, 70000, 70000 + 3 * 128}) {
    const auto whole = std::span<const std::uint8_t>(data).first(len);
    const Blake2bDigest expected = reference(whole);
    EXPECT_EQ(blake2b256(whole), expected) << len;
    for (const std::size_t piece : {1, 7, 127, 128, 129, 256, 1000, 100000}) {
      Blake2bHasher hasher;
      // For length 0 this loop never runs, so finish() is also tested without any update.
      for (std::size_t off = 0; off < len; off += piece) {
        hasher.update(whole.subspan(off, std::min(piece, len - off)));
      }
      EXPECT_EQ(hasher.finish(), expected) << len << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace orvod
