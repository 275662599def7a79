#include "core/json_read.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace orvod {

const nlohmann::json* findMemberCI(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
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
  std::string what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace orvod
