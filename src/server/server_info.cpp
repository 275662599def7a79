#include "server/server_info.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "core/json_read.h"
#include "core/strings.h"

namespace orvod {
namespace {

bool boolMemberCI(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = findMemberCI(object, key);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

}  // namespace

ServerAuth serverAuthFromJson(const nlohmann::json& value) {
  return ServerAuth{.public_key = stringMemberCI(value, "public_key")};
}

BuildInfo buildInfoFromJson(const nlohmann::json& value) {
  return BuildInfo{
      .download_url = stringMemberCI(value, "download_url"),
      .manifest_url = stringMemberCI(value, "manifest_url"),
      .manifest_download_url = stringMemberCI(value, "manifest_download_url"),
      .manifest_hash = stringMemberCI(value, "manifest_hash"),
      .hash = stringMemberCI(value, "hash"),
      .engine_version = stringMemberCI(value, "engine_version"),
      .version = stringMemberCI(value, "version"),
      .fork_id = stringMemberCI(value, "fork_id"),
      .acz = boolMemberCI(value, "acz"),
  };
}

ServerInfo serverInfoFromJson(const nlohmann::json& value) {
  ServerInfo info;
  info.connect_address = stringMemberCI(value, "connect_address");
  if (const nlohmann::json* build = findMemberCI(value, "build")) {
    info.build = buildInfoFromJson(*build);
  }
  // A null "auth" is the same as none; any other value is a record.
  if (const nlohmann::json* auth = findMemberCI(value, "auth"); auth && !auth->is_null()) {
    info.auth = serverAuthFromJson(*auth);
  }
  return info;
}

Result<nlohmann::json> decodeFirstJsonValue(std::string_view body) {
  if (trimSpace(body).empty()) return errEof();
  // Reading from a stream stops after the first complete value, so whatever
  // a server appends after its record does not matter.
  std::istringstream in{std::string(body)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorKind::Parse, std::string("invalid JSON: ") + e.what());
  }
  return value;
}

Result<ServerInfo> decodeServerInfo(std::string_view body) {
  auto value = decodeFirstJsonValue(body);
  if (!value) return value.error();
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
