#include "content/blake2b.h"

#include <sodium.h>

namespace orvod {
namespace {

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
