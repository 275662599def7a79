/*
 * Decodes the text of a status record into ServerInfo and writes such records back as JSON.
 * decodeServerInfo has decodeFirstJsonValue check the limits and parse, then passes the value to
 * serverInfoFromJson, which leaves the nested objects to their own readers. The first error ends
 * the decoding and is returned in place of a record, so a half-filled one never gets out. In the
 * other direction, the toOrderedJson overload for ServerInfo nests the results of the other two.
 */
#include "server/server_info.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <utility>

#include "core/json_read.h"
#include "core/strings.h"

namespace orvod {
namespace {

// The object member `key`, or nullptr when missing or null; a member of
// another type fails the decoding.
Result<const nlohmann::json*> objectMemberCI(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = findMemberCI(object, key);
  // The cast gives the Result its exact pointer type; a bare nullptr has a type of its own.
  if (member == nullptr || member->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!member->is_object()) {
    return Error(ErrorKind::Parse, "cannot decode \"" + std::string(key) + "\" from a JSON " +
                                       member->type_name() + " (want an object)");
  }
  return member;
}

}  // namespace

Result<ServerAuth> serverAuthFromJson(const nlohmann::json& value) {
  auto key = typedStringMemberCI(value, "public_key");
  if (!key.ok()) return key.error().wrap("auth: ");
  return ServerAuth{.public_key = std::move(*key)};
}

Result<BuildInfo> buildInfoFromJson(const nlohmann::json& value) {
  // Pairs each JSON key with the field it fills, so that one loop reads all the strings. A new
  // string field needs a row here and a line in toOrderedJson below.
  static constexpr std::pair<const char*, std::string BuildInfo::*> kStrings[] = {
      {"download_url", &BuildInfo::download_url},
      {"manifest_url", &BuildInfo::manifest_url},
      {"manifest_download_url", &BuildInfo::manifest_download_url},
      {"manifest_hash", &BuildInfo::manifest_hash},
      {"hash", &BuildInfo::hash},
      {"engine_version", &BuildInfo::engine_version},
      {"version", &BuildInfo::version},
      {"fork_id", &BuildInfo::fork_id},
  };
  BuildInfo build;
  for (const auto& [key, member] : kStrings) {
    auto text = typedStringMemberCI(value, key);
    if (!text.ok()) return text.error().wrap("build: ");
    // The member pointer selects the field: for the key "hash" this sets build.hash.
    build.*member = std::move(*text);
  }
  auto acz = typedBoolMemberCI(value, "acz");
  if (!acz.ok()) return acz.error().wrap("build: ");
  build.acz = *acz;
  return build;
}

Result<ServerInfo> serverInfoFromJson(const nlohmann::json& value) {
  ServerInfo info;
  auto connect = typedStringMemberCI(value, "connect_address");
  if (!connect.ok()) return connect.error();
  info.connect_address = std::move(*connect);
  auto build = objectMemberCI(value, "build");
  if (!build.ok()) return build.error();
  // Two levels: the Result holds a pointer, which is null when the key is missing or null. The
  // build then keeps its defaults, empty strings and acz false.
  if (*build != nullptr) {
    auto decoded = buildInfoFromJson(**build);
    if (!decoded.ok()) return decoded.error();
    info.build = std::move(*decoded);
  }
  // A null "auth" is the same as none; an object is a record.
  auto auth = objectMemberCI(value, "auth");
  if (!auth.ok()) return auth.error();
  if (*auth != nullptr) {
    auto decoded = serverAuthFromJson(**auth);
    if (!decoded.ok()) return decoded.error();
    // Set even when the object has no key in it: "auth": {} gives a ServerAuth with an empty
    // public_key, which toOrderedJson writes out again.
    info.auth = std::move(*decoded);
  }
  return info;
}

Result<nlohmann::json> decodeFirstJsonValue(std::string_view body) {
  // A blank body is told apart here, before the parser could report it as malformed JSON.
  if (trimSpace(body).empty()) return errEof();
  if (Error err = checkJsonLimits(body, kInfoRecordLimits); !err.ok()) return err;
  // Reading from a stream stops after the first complete value, so whatever
  // a server appends after its record does not matter.
  std::istringstream in{std::string(body)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    // The library's text quotes the token it stopped at: a server's whole
    // number or string, cut here.
    return Error(ErrorKind::Parse, "invalid JSON: " + clipText(e.what()));
  }
  return value;
}

Result<ServerInfo> decodeServerInfo(std::string_view body) {
  auto value = decodeFirstJsonValue(body);
  if (!value.ok()) return value.error();
  // A null goes on and decodes as an empty record, while a body of [] stops here with "cannot
  // decode server info from a JSON array".
  if (!value->is_object() && !value->is_null()) {
    return Error(ErrorKind::Parse, std::string("cannot decode server info from a JSON ") +
                                       value->type_name());
  }
  return serverInfoFromJson(*value);
}

nlohmann::ordered_json toOrderedJson(const ServerAuth& auth) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["public_key"] = auth.public_key;
  return out;
}

nlohmann::ordered_json toOrderedJson(const BuildInfo& build) {
  // An ordered_json keeps the order of insertion, so the order of these assignments is the order
  // of the keys in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["download_url"] = build.download_url;
  out["manifest_url"] = build.manifest_url;
  out["manifest_download_url"] = build.manifest_download_url;
  out["manifest_hash"] = build.manifest_hash;
  out["hash"] = build.hash;
  out["engine_version"] = build.engine_version;
  out["version"] = build.version;
  out["fork_id"] = build.fork_id;
  out["acz"] = build.acz;
  return out;
}

nlohmann::ordered_json toOrderedJson(const ServerInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connect_address"] = info.connect_address;
  out["build"] = toOrderedJson(info.build);
  if (info.auth) out["auth"] = toOrderedJson(*info.auth);
  return out;
}

}  // namespace orvod
