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
  Blake2bHasher hasher;
  for (std::size_t off = 0; off < data.size(); off += kHashSlice) {
    if (isAborted(aborted)) return errAborted();
    hasher.update(data.subspan(off, std::min(kHashSlice, data.size() - off)));
  }
  return hasher.finish();
}

static_assert(sizeof(crypto_generichash_state) <= sizeof(std::array<std::uint8_t, 384>));
static_assert(alignof(crypto_generichash_state) <= 64);

Blake2bHasher::Blake2bHasher() : state_{} {
  ensureSodium();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          32);
}

void Blake2bHasher::update(std::span<const std::uint8_t> data) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), data.data(),
                            data.size());
}

Blake2bDigest Blake2bHasher::finish() {
  Blake2bDigest out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(),
                           out.size());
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
