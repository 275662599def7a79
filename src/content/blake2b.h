// BLAKE2b-256 (unkeyed BLAKE2b with a 32-byte digest), the digest of content
// blobs and manifest texts, and the upper-case hex form they are compared in.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvod {

using Blake2bDigest = std::array<std::uint8_t, 32>;

Blake2bDigest blake2b256(std::span<const std::uint8_t> data);
Blake2bDigest blake2b256(std::string_view data);
// The same digest, hashed in slices with `aborted` asked between them, so
// that a very large file does not hold up a cancel: errAborted once it says so.
Result<Blake2bDigest> blake2b256(std::span<const std::uint8_t> data, const AbortCheck& aborted);

// The same digest over bytes that arrive in pieces.
class Blake2bHasher {
 public:
  Blake2bHasher();
  void update(std::span<const std::uint8_t> data);
  // The digest of everything given; the hasher is spent afterwards.
  Blake2bDigest finish();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_;  // the library's hash state
};

// 64 upper-case hexadecimal digits (any length of input: two per byte).
std::string hexUpper(std::span<const std::uint8_t> bytes);

}  // namespace orvod
