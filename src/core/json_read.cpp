/*
 * Reads members out of parsed JSON without regard to letter case, and checks raw text against size
 * limits before it is parsed. The member readers share one lookup and differ in what they do with
 * a wrong type: one gives an empty string, the typed ones a Parse error. The limit check is a
 * single pass over the bytes with a depth and a token counter, and builds nothing.
 */
#include "core/json_read.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace orvod {

// The pointer leads into `object`, so it is good only while that value lives unchanged.
const nlohmann::json* findMemberCI(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  // The library keeps keys sorted by byte, so among several variants the first in that order wins:
  // for "id", "ID" is taken before "Id".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalsIgnoreCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string stringMemberCI(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = findMemberCI(object, key);
  if (member == nullptr || !member->is_string()) return {};
  return member->get<std::string>();
}

namespace {

Error mistyped(std::string_view key, const nlohmann::json& value, std::string_view want) {
  return Error(ErrorKind::Parse, "cannot decode \"" + std::string(key) + "\" from a JSON " +
                                     value.type_name() + " (want a " + std::string(want) + ")");
}

}  // namespace

Result<std::string> typedStringMemberCI(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = findMemberCI(object, key);
  if (member == nullptr || member->is_null()) return std::string();
  if (!member->is_string()) return mistyped(key, *member, "string");
  return member->get<std::string>();
}

Result<bool> typedBoolMemberCI(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = findMemberCI(object, key);
  if (member == nullptr || member->is_null()) return false;
  if (!member->is_boolean()) return mistyped(key, *member, "boolean");
  return member->get<bool>();
}

std::string jsonErrorText(const std::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error" becomes "parse error"; text without such a tag
  // stays whole.
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // The library quotes the token it stopped at, which can be a whole number
  // or string of the input.
  return clipText(what);
}

Error checkJsonLimits(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return Error(ErrorKind::Limit,
                 fmt::format("JSON document of {} bytes exceeds the limit of {} bytes", text.size(),
                             limits.maxBytes));
  }
  // The parser skips a byte order mark before the value, so this does too.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t i = text.find_first_not_of(" \t\r\n");
  // A bare string or number cannot nest, so the byte limit alone covers it.
  if (i == std::string_view::npos || (text[i] != '[' && text[i] != '{')) return {};
  int depth = 0;
  std::size_t tokens = 0;
  for (; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string; an escape takes the next byte with it.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          // Without this the quote in "a\"[" would end the string early and the bracket would be
          // counted.
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > limits.maxDepth) {
          return Error(ErrorKind::Limit,
                       fmt::format("JSON nested deeper than {} levels", limits.maxDepth));
        }
        [[fallthrough]];
      case ',':
      case ':':
        // {"a":[1,2]} counts four tokens ("{", ":", "[", ",") and reaches depth 2.
        if (++tokens > limits.maxTokens) {
          return Error(ErrorKind::Limit,
                       fmt::format("JSON document holds more than {} values", limits.maxTokens));
        }
        break;
      case ']':
      case '}':
        // Brackets are counted but not matched by kind; "[}" ends here too, and the parser rejects
        // it.
        if (--depth <= 0) return {};  // the end of the first value
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace orvod
