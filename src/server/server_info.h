// What a game server reports about itself: its status record with the client
// build it runs. The front end receives these records as well, so the member
// names are the JSON keys.
//
// Decoding is lenient about the keys: unknown keys are ignored, missing (or
// null) members read as empty (or false), keys match without regard to ASCII
// letter case, and only the first JSON value of a body is read. A member of
// the wrong JSON type is a decoding error that names its key.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_read.h"

namespace orvod {

struct ServerAuth {
  std::string public_key;  // passed on unchanged

  friend bool operator==(const ServerAuth&, const ServerAuth&) = default;
};

struct BuildInfo {
  std::string download_url;           // client content zip
  std::string manifest_url;           // content manifest
  std::string manifest_download_url;  // content download endpoint
  std::string manifest_hash;          // hex hash of the manifest
  std::string hash;                   // hex SHA-256 of the client zip
  std::string engine_version;
  std::string version;
  std::string fork_id;
  bool acz = false;  // the server serves its client content itself

  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

struct ServerInfo {
  std::string connect_address;  // may be empty
  BuildInfo build;
  std::optional<ServerAuth> auth;

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// Readers of an already parsed object (null reads as an empty record); they
// fail (kind Parse) on a member of the wrong type.
Result<ServerAuth> serverAuthFromJson(const nlohmann::json& value);
Result<BuildInfo> buildInfoFromJson(const nlohmann::json& value);
Result<ServerInfo> serverInfoFromJson(const nlohmann::json& value);

// An info record holds a few hundred bytes of build description; a body
// beyond these limits is refused before it is parsed (kind Limit).
inline constexpr JsonLimits kInfoRecordLimits = kSmallJsonLimits;

// Decodes the first JSON value of `body` (anything after it is ignored).
// Fails (kind Parse, or Eof for a body with no value at all) when the text is
// not JSON, the value is neither an object nor null, or a member is mistyped.
Result<ServerInfo> decodeServerInfo(std::string_view body);
// The first JSON value of `body`, as decodeServerInfo reads it, within
// kInfoRecordLimits.
Result<nlohmann::json> decodeFirstJsonValue(std::string_view body);

// What the front end receives: every BuildInfo key always written, "auth"
// left out when absent.
nlohmann::ordered_json toOrderedJson(const ServerAuth& auth);
nlohmann::ordered_json toOrderedJson(const BuildInfo& build);
nlohmann::ordered_json toOrderedJson(const ServerInfo& info);

}  // namespace orvod
