// The digests the daemon checks: BLAKE2b-256 for content files and manifests,
// SHA-256 for zip archives, and the CRC-32 that zip entries carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvo::demo {

// Upper-case hex of the BLAKE2b-256 digest (as content manifests write it).
std::string blake2b256Hex(std::string_view data);
// Lower-case hex of the SHA-256 digest.
std::string sha256Hex(std::string_view data);
std::uint32_t crc32Of(std::string_view data);

// SHA-256 over data given in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view data);
  // Lower-case hex; call once.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvo::demo
