// Lenient reading of JSON objects as the front end and the servers send them:
// keys that differ only in letter case match, missing or mistyped members
// read as empty.
#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json_fwd.hpp>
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

// A JSON library error's text without its "[json.exception...] " tag, with
// any quoted input cut to a few hundred bytes.
std::string jsonErrorText(const std::exception& e);

// Bounds on a JSON document read whole from outside. The parser builds a tree
// of some 30 bytes of memory per byte of input at worst, and deep nesting
// costs stack in every recursive walk of that tree, so a document is checked
// against these before it is parsed.
struct JsonLimits {
  std::size_t maxBytes;
  int maxDepth;           // arrays and objects inside one another
  std::size_t maxTokens;  // "[", "{", "," and ":" outside strings
};

// Request lines (whose length the line reader bounds) and server info records.
inline constexpr JsonLimits kSmallJsonLimits{1u << 20, 64, 100'000};
// The engine and module manifests.
inline constexpr JsonLimits kManifestJsonLimits{8u << 20, 64, 1'000'000};

// Checks the first JSON value of `text` (what follows it is not looked at)
// and the length of the whole text against `limits`, without parsing: kind
// Limit. Malformed text passes; the parser reports it.
Error checkJsonLimits(std::string_view text, const JsonLimits& limits);

}  // namespace orvod
