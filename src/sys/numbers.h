// Lenient parsing of header values, version parts and content hashes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvod {

// Reads an optional sign and the decimal digits at the start of the trimmed
// text; whatever follows them is ignored. No digit, or a value outside the
// signed 64-bit range, is an error.
Result<std::int64_t> parseInt(std::string_view text);

// Pairs of hexadecimal digits (either case) of the trimmed text as bytes.
// Empty text fails with "empty hex string".
Result<std::vector<std::uint8_t>> decodeHexBytes(std::string_view text);

// The sum of the positive parts (sizes; an unknown one is 0 or less),
// saturating at the largest 64-bit value.
std::int64_t sumOfSizes(std::initializer_list<std::int64_t> parts);

}  // namespace orvod
