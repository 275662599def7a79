// Lenient reading of JSON objects as the front end and the servers send them:
// keys that differ only in letter case match, missing or mistyped members
// read as empty.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvod {

// The member named `key` (an exact match first, then one that differs only in
// ASCII letter case), or nullptr. `object` may be any JSON value.
const nlohmann::json* findMemberCI(const nlohmann::json& object, std::string_view key);

// The string member `key`, or "" when missing or not a string.
std::string stringMemberCI(const nlohmann::json& object, std::string_view key);

// The member `key` read as a typed decoder reads it: "" (or false) when
// missing or null, an error of kind Parse naming `key` when it holds a value
// of another type.
Result<std::string> typedStringMemberCI(const nlohmann::json& object, std::string_view key);
Result<bool> typedBoolMemberCI(const nlohmann::json& object, std::string_view key);

// A JSON library error's text without its "[json.exception...] " tag.
std::string jsonErrorText(const std::exception& e);

}  // namespace orvod
