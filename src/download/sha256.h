// Whole-file SHA-256, as used to verify downloaded archives.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace orvod {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Opens `path` read-only and hashes all of its bytes. An open or read error
// is returned with no digest.
Result<Sha256Digest> sha256File(const std::filesystem::path& path);

// The digest as 64 lower-case hexadecimal characters.
std::string sha256Hex(const Sha256Digest& digest);

}  // namespace orvod
