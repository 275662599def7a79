/*
 * Works out what stands between the user and playing on a server, and encodes the answer as JSON.
 * getStatus fetches the build, opens the database, looks for matching content and then checks the
 * engine and modules, returning early on an error or when the content is missing. The checks
 * change nothing that is installed; they end in a status word, two flags and a message.
 */
#include "app/status.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/engine_override.h"
#include "app/server_build.h"
#include "app/service.h"
#include "content/content_db.h"
#include "core/strings.h"
#include "engine/engine_install.h"
#include "engine/module_deps.h"
#include "engine/module_install.h"

namespace orvod {
namespace {

constexpr const char* kEngineNotInstalled = "Движок не установлен";

}  // namespace

StatusResponse getStatus(Service& svc, std::string_view address) {
  StatusResponse st;
  auto fetched = fetchServerBuild(svc, address);
  if (!fetched.ok()) {
    st.status = "error";
    st.message = fetched.error().message();
    return st;
  }
  const BuildInfo& build = fetched->build;
  // Filled in before the database is opened, so an error from that step still carries the server
  // and build.
  st.server = fetched->server.info;
  st.build = build;
  const std::string& engine = build.engine_version;
  if (auto err = openForBuild(svc, build); !err.ok()) {
    st.status = "error";
    st.message = err.message();
    return st;
  }

  const std::int64_t versionId =
      findMatchingContentVersion(svc.db(), build.manifest_hash, build.hash);
  // Zero means no stored version matches the build's hashes. Modules are looked up by version id,
  // so without one just the engine can be checked here.
  if (versionId == 0) {
    st.status = "download";
    st.needsContent = true;
    st.needsEngine = !isEngineInstalled(svc.enginesDir, engine);
    if (st.needsEngine) st.message = kEngineNotInstalled;
    return st;
  }

  const std::string recorded = getEngineDependency(svc.db(), versionId);
  // The first failing check picks the message. With "1.0" recorded and "1.1" in the build, the
  // mismatch is reported even if 1.1 is installed. An empty record skips this test, and so does an
  // active override, under which the engine may differ from the recorded one.
  if (!recorded.empty() && recorded != engine && !engineOverrideActive()) {
    st.needsEngine = true;
    st.message = fmt::format("Нужна версия движка {}, сервер требует {}", recorded, engine);
  } else if (!isEngineInstalled(svc.enginesDir, engine)) {
    st.needsEngine = true;
    st.message = kEngineNotInstalled;
  } else if (!areModulesInstalled(svc.db(), svc.modulesDir, versionId)) {
    st.needsEngine = true;
    st.message = "Модули не установлены";
  }
  st.status = st.needsEngine ? "update" : "play";
  return st;
}

nlohmann::ordered_json toOrderedJson(const StatusResponse& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status.status;
  // An empty message is left out of the object, while the two flags are written even when false.
  if (!status.message.empty()) out["message"] = clipText(status.message, kMessageLimit);
  out["needs_content"] = status.needsContent;
  out["needs_engine"] = status.needsEngine;
  if (status.server) out["server"] = toOrderedJson(*status.server);
  if (status.build) out["build"] = toOrderedJson(*status.build);
  return out;
}

}  // namespace orvod
