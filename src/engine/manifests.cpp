/*
 * Downloads the engine and module manifests, decodes them into nested maps and picks the module
 * version that fits an engine. A fetch takes its address from the environment or a default and
 * goes through fetchWithRetry, which hands the body to a decoder. Both decoders share one path:
 * firstValue parses the text, then readMap walks one nesting level per call and passes the entries
 * to the record reader for that level. The first decoding error ends the walk and is returned.
 */
#include "engine/manifests.h"

#include <fmt/core.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "core/json_read.h"
#include "core/log.h"
#include "core/operation.h"
#include "download/get_with_retry.h"
#include "engine/version_order.h"
#include "net/url.h"

namespace orvod {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultEngineManifestUrl =
    "https://manifests.orvo-content.net/manifest.json";
constexpr std::string_view kDefaultModulesManifestUrl =
    "https://manifests.orvo-content.net/modules.json";
constexpr int kAttempts = 5;

// A variable set to an empty string counts as unset. The text is copied because a later
// environment change may overwrite getenv's storage.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

Error typeError(std::string_view what, std::string_view want) {
  return Error(ErrorKind::Parse, fmt::format("cannot decode {}: expected {}", what, want));
}

// The member `key` (any letter case) when present and not null.
const json* member(const json& obj, std::string_view key) {
  const json* m = findMemberCI(obj, key);
  return (m == nullptr || m->is_null()) ? nullptr : m;
}

// An absent or null member leaves `out` as it was, so the struct's default stays. A value of
// another type fails the whole manifest: a url of 42 gives "cannot decode url: expected a string".
Error readString(const json& obj, std::string_view key, std::string& out) {
  if (const json* m = member(obj, key)) {
    if (!m->is_string()) return typeError(key, "a string");
    out = m->get<std::string>();
  }
  return {};
}

// Nothing is converted: 1 or "true" is refused.
Error readBool(const json& obj, std::string_view key, bool& out) {
  if (const json* m = member(obj, key)) {
    if (!m->is_boolean()) return typeError(key, "a boolean");
    out = m->get<bool>();
  }
  return {};
}

// Reads an object-valued member whose entries decode with `each`.
template <typename T, typename Fn>
Error readMap(const json* obj, std::string_view what, std::map<std::string, T>& out, Fn each) {
  if (obj == nullptr) return {};
  if (!obj->is_object()) return typeError(what, "an object");
  for (const auto& [key, value] : obj->items()) {
    T item;
    // A null record still adds its key, with a default-built item, so {"1.0": null} yields version
    // 1.0 without platforms. Unlike field names, which match in any letter case, these keys are
    // kept exactly as written.
    if (!value.is_null()) {
      if (!value.is_object()) return typeError(what, "an object of records");
      if (Error e = each(value, item); !e.ok()) return e;
    }
    out[key] = std::move(item);
  }
  return {};
}

Error readPlatform(const json& v, PlatformBuild& p) {
  if (Error e = readString(v, "url", p.url); !e.ok()) return e;
  if (Error e = readString(v, "sha256", p.sha256); !e.ok()) return e;
  return readString(v, "sig", p.sig);
}

Error readEngineVersion(const json& v, EngineVersionInfo& info) {
  if (Error e = readBool(v, "insecure", info.insecure); !e.ok()) return e;
  if (Error e = readString(v, "date", info.date); !e.ok()) return e;
  if (Error e = readString(v, "redirect", info.redirect); !e.ok()) return e;
  return readMap(member(v, "platforms"), "platforms", info.platforms, readPlatform);
}

Error readModuleVersion(const json& v, ModuleVersionInfo& info) {
  if (Error e = readBool(v, "insecure", info.insecure); !e.ok()) return e;
  return readMap(member(v, "platforms"), "platforms", info.platforms, readPlatform);
}

Error readModule(const json& v, ModuleInfo& info) {
  return readMap(member(v, "versions"), "versions", info.versions, readModuleVersion);
}

// The first JSON value of `body`, or the end-of-stream error that says why
// there is none.
Result<json> firstValue(std::string_view body) {
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return errEof();
  std::string_view rest = body.substr(start);
  if (Error err = checkJsonLimits(rest, kManifestJsonLimits); !err.ok()) return err;
  try {
    // Reading from a stream stops after the first value; the rest is ignored.
    std::istringstream in{std::string(rest)};
    json value;
    in >> value;
    return value;
  } catch (const json::parse_error& e) {
    // byte is the parser's position in the text. For the five bytes of {"a": the failure comes at
    // the end of input, so byte is at least 5 and the body counts as cut off; for {x} it is 2 of
    // 3, a plain syntax error.
    if (e.byte >= rest.size()) return errUnexpectedEof();  // cut off by the end of input
    return Error(ErrorKind::Parse, jsonErrorText(e));
  } catch (const json::exception& e) {
    // Well-formed text the library still refuses, such as a number too
    // large for a double.
    return Error(ErrorKind::Parse, jsonErrorText(e));
  }
}

template <typename Manifest, typename Fn>
Result<Manifest> decodeManifest(std::string_view body, Fn each) {
  auto value = firstValue(body);
  if (!value.ok()) return value.error();
  Manifest manifest;
  // A body of just null decodes to an empty manifest, while an array or a string fails in readMap
  // with "expected an object".
  if (value->is_null()) return manifest;
  if (Error e = readMap(&*value, "manifest", manifest, each); !e.ok()) return e;
  return manifest;
}

// Words for the log lines, such as "engine manifest loaded: 12 versions"; name also labels the
// request given to getWithRetry.
struct ManifestKind {
  const char* name;  // "engine" or "modules"
  const char* unit;  // "versions" or "modules"
};

// The status is not examined: a valid manifest answered with 500 is the
// manifest, and an error page fails by decoding.
template <typename Manifest>
Result<Manifest> fetchWithRetry(OperationControl& ops, const std::string& url,
                                const ManifestKind& kind,
                                Result<Manifest> (*decode)(std::string_view)) {
  logf("fetching {} manifest from: {}", kind.name, net::urlForMessage(url));
  const std::string what = fmt::format("{} manifest", kind.name);
  Manifest manifest;
  const Error err = getWithRetry(ops, url,
                                 {.what = what,
                                  .checkStatus = false,
                                  .maxBody = kManifestJsonLimits.maxBytes,
                                  .decode = [&](Result<std::string> body) -> Error {
                                    // The callback receives either a body or an error, and its own
                                    // return value tells getWithRetry how the attempt went. The
                                    // outer manifest is assigned only after a full decode, so a
                                    // failed attempt leaves nothing half-read in it.
                                    if (!body.ok()) return body.error();
                                    auto decoded = decode(*body);
                                    if (!decoded.ok()) return decoded.error();
                                    manifest = std::move(*decoded);
                                    return {};
                                  }});
  if (!err.ok()) return err;
  logf("{} manifest loaded: {} {}", kind.name, manifest.size(), kind.unit);
  return manifest;
}

}  // namespace

std::string engineManifestUrl() {
  return envOr("ORVO_ENGINE_MANIFEST_URL", kDefaultEngineManifestUrl);
}

std::string modulesManifestUrl() {
  return envOr("ORVO_MODULES_MANIFEST_URL", kDefaultModulesManifestUrl);
}

Result<EngineManifest> decodeEngineManifest(std::string_view body) {
  return decodeManifest<EngineManifest>(body, readEngineVersion);
}

Result<ModuleManifest> decodeModuleManifest(std::string_view body) {
  return decodeManifest<ModuleManifest>(body, readModule);
}

Result<EngineManifest> getEngineManifest(OperationControl& ops) {
  return fetchWithRetry<EngineManifest>(ops, engineManifestUrl(), {"engine", "versions"},
                                        decodeEngineManifest);
}

Result<ModuleManifest> getModulesManifest(OperationControl& ops) {
  return fetchWithRetry<ModuleManifest>(ops, modulesManifestUrl(), {"modules", "modules"},
                                        decodeModuleManifest);
}

// Returns "" for an unknown module as well as for one whose versions are all newer. For engine
// 0.20.3 and versions 0.9, 0.20 and 0.21.1, the first two fit and 0.20 is returned.
std::string resolveModuleVersion(std::string_view moduleName, std::string_view engineVersion,
                                 const ModuleManifest& manifest) {
  auto it = manifest.find(std::string(moduleName));
  if (it == manifest.end()) return "";
  std::vector<std::string> fitting;
  for (const auto& [version, info] : it->second.versions) {
    if (compareVersions(version, engineVersion) <= 0) fitting.push_back(version);
  }
  if (fitting.empty()) return "";
  // The map yields versions in text order, which puts "0.20" before "0.9"; without this sort
  // back() would return 0.9.
  sortVersions(fitting);
  return fitting.back();
}

}  // namespace orvod
