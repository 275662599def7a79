/*
 * Computes BLAKE2b-256, SHA-256 and CRC-32 over byte views with libsodium, OpenSSL and zlib. The
 * one-shot SHA-256 runs through the streaming class, so both share one code path, and the OpenSSL
 * context sits in a struct defined here, which keeps OpenSSL types out of the header.
 */
#include "demo_server/digest.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <stdexcept>

namespace orvo::demo {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high four bits come first, so the byte 0x3F gives "3F" in upper case.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::string blake2b256Hex(std::string_view data) {
  unsigned char out[32];
  // The null key of length 0 selects plain, unkeyed BLAKE2b.
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  return hex(out, sizeof out, true);
}

std::string sha256Hex(std::string_view data) {
  Sha256Stream s;
  s.update(data);
  return s.finishHex();
}

std::uint32_t crc32Of(std::string_view data) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    // zlib takes the length as a uInt, which can be narrower than size_t, so large input goes in
    // pieces of at most 1 GiB with the running CRC carried over.
    const auto n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(state_->ctx); }

void Sha256Stream::update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha256Stream::finishHex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &n);
  return hex(out, n, false);
}

}  // namespace orvo::demo
