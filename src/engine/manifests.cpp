#include "engine/manifests.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "bridge/operation.h"
#include "core/json_read.h"
#include "core/log.h"
#include "net/do_http.h"
#include "net/http_types.h"

namespace orvod {
namespace {

using nlohmann::json;

constexpr int kAttempts = 5;

bool transientByKind(const Error& err) {
  return err.is(ErrorKind::Eof) || err.is(ErrorKind::UnexpectedEof) ||
         err.is(ErrorKind::Timeout) || err.is(ErrorKind::Network);
}

bool boolMemberCI(const json& object, std::string_view key) {
  const json* v = findMemberCI(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::map<std::string, PlatformBuild> readPlatforms(const json& record) {
  std::map<std::string, PlatformBuild> out;
  const json* platforms = findMemberCI(record, "platforms");
  if (platforms == nullptr || !platforms->is_object()) return out;
  for (const auto& [key, build] : platforms->items()) {
    out[key] = PlatformBuild{.url = stringMemberCI(build, "url"),
                             .sha256 = stringMemberCI(build, "sha256"),
                             .sig = stringMemberCI(build, "sig")};
  }
  return out;
}

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The first JSON value of `body`; what follows it is not read.
Result<json> parseFirstValue(std::string_view body) {
  if (onlySpace(body)) return errEof();
  std::istringstream in{std::string(body)};
  json value;
  try {
    in >> value;
    return value;
  } catch (const json::parse_error& e) {
    // An error at the end of the input means the value was cut off.
    if (e.byte >= body.size()) return errUnexpectedEof();
    return Error(ErrorKind::Parse, e.what());
  } catch (const json::exception& e) {
    return Error(ErrorKind::Parse, e.what());
  }
}

Result<const json*> topObject(const json& value) {
  if (value.is_null() || value.is_object()) return &value;
  return Error(ErrorKind::Parse, "manifest: top-level value is not an object");
}

struct Texts {
  const char* name;   // "engine" or "modules"
  const char* unit;   // "versions" or "modules"
};

template <typename Manifest, typename Decode, typename Count>
Result<Manifest> fetchWithRetry(OperationControl& ops, const ManifestFetchOptions& options,
                                const char* envName, std::string_view fallback, Texts texts,
                                Decode decode, Count count) {
  const char* env = std::getenv(envName);
  const std::string url = env != nullptr && *env != '\0' ? std::string(env) : std::string(fallback);
  const auto& retryable = options.isRetryable ? options.isRetryable : transientByKind;
  logf("fetching {} manifest from: {}", texts.name, url);
  for (int attempt = 1;; ++attempt) {
    if (ops.isAborted()) return errAborted();
    Error failure;
    auto resp = net::httpGet(ops, url);
    if (!resp) {
      if (resp.error().is(ErrorKind::Aborted)) return errAborted();
      failure = resp.error();
      logf("{} manifest fetch attempt {}/{} failed: {}", texts.name, attempt, kAttempts,
           failure.message());
    } else {
      auto body = net::readAll(*resp);
      resp->close();
      Result<Manifest> decoded = body ? decode(*body) : Result<Manifest>(body.error());
      if (decoded) {
        logf("{} manifest loaded: {} {}", texts.name, count(*decoded), texts.unit);
        return decoded;
      }
      failure = decoded.error();
      logf("{} manifest decode attempt {}/{} failed: {}", texts.name, attempt, kAttempts,
           failure.message());
    }
    if (attempt == kAttempts || !retryable(failure)) return failure;
    const std::chrono::milliseconds pause(500 * attempt);
    if (options.sleep) {
      options.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

}  // namespace

Result<EngineManifest> decodeEngineManifest(std::string_view body) {
  auto value = parseFirstValue(body);
  if (!value) return value.error();
  auto top = topObject(*value);
  if (!top) return top.error();
  EngineManifest manifest;
  if ((*top)->is_null()) return manifest;
  for (const auto& [version, record] : (*top)->items()) {
    manifest.versions[version] = EngineVersionRecord{.insecure = boolMemberCI(record, "insecure"),
                                                     .date = stringMemberCI(record, "date"),
                                                     .platforms = readPlatforms(record),
                                                     .redirect = stringMemberCI(record, "redirect")};
  }
  return manifest;
}

Result<ModuleManifest> decodeModuleManifest(std::string_view body) {
  auto value = parseFirstValue(body);
  if (!value) return value.error();
  auto top = topObject(*value);
  if (!top) return top.error();
  ModuleManifest manifest;
  if ((*top)->is_null()) return manifest;
  for (const auto& [name, module] : (*top)->items()) {
    ModuleRecord rec;
    if (const json* versions = findMemberCI(module, "versions"); versions && versions->is_object()) {
      for (const auto& [version, record] : versions->items()) {
        rec.versions[version] = ModuleVersionRecord{.insecure = boolMemberCI(record, "insecure"),
                                                    .platforms = readPlatforms(record)};
      }
    }
    manifest.modules[name] = std::move(rec);
  }
  return manifest;
}

Result<EngineManifest> getEngineManifest(OperationControl& ops, const ManifestFetchOptions& options) {
  return fetchWithRetry<EngineManifest>(
      ops, options, "ORVO_ENGINE_MANIFEST_URL", kDefaultEngineManifestUrl, {"engine", "versions"},
      decodeEngineManifest, [](const EngineManifest& m) { return m.versions.size(); });
}

Result<ModuleManifest> getModulesManifest(OperationControl& ops, const ManifestFetchOptions& options) {
  return fetchWithRetry<ModuleManifest>(
      ops, options, "ORVO_MODULES_MANIFEST_URL", kDefaultModulesManifestUrl, {"modules", "modules"},
      decodeModuleManifest, [](const ModuleManifest& m) { return m.modules.size(); });
}

}  // namespace orvod
