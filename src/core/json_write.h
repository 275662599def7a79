// JSON output with the protocol's escaping: compact, keys in insertion order,
// raw UTF-8 kept, <, >, & and U+2028/U+2029 escaped, and every byte that is
// not part of valid UTF-8 written as \ufffd.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace orvod {

// Appends `s` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);

// Appends the compact JSON text of `value`.
void appendJson(std::string& out, const nlohmann::ordered_json& value);

inline std::string toJson(const nlohmann::ordered_json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

}  // namespace orvod
