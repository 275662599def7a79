#include "content/blake2b.h"

#include <sodium.h>

#include <algorithm>

namespace orvod {
namespace {

// Bytes hashed between two abort checks.
constexpr std::size_t kHashSlice = 8u << 20;

// sodium_init picks the fastest BLAKE2b code for this CPU; it is idempotent
// and thread-safe, and the static runs it once.
void ensureSodium() {
  static const int kInit = sodium_init();
  (void)kInit;
}

}  // namespace

Blake2bDigest blake2b256(std::span<const std::uint8_t> data) {
  ensureSodium();
  Blake2bDigest out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

Result<Blake2bDigest> blake2b256(std::span<const std::uint8_t> data, const AbortCheck& aborted) {
  ensureSodium();
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  for (std::size_t off = 0; off < data.size(); off += kHashSlice) {
    if (isAborted(aborted)) return errAborted();
    const std::size_t n = std::min(kHashSlice, data.size() - off);
    crypto_generichash_update(&state, data.data() + off, n);
  }
  Blake2bDigest out{};
  crypto_generichash_final(&state, out.data(), out.size());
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
