/*
 * Works out whether a server can be joined with what is installed, and turns the answer into JSON.
 * GetStatus takes the server's build through the engine override, looks for matching content in
 * the database, then checks the engine and the modules. It returns early on an error or missing
 * content, so the later fields keep their defaults.
 */
#include "content/status.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bridge/service.h"
#include "content/content_db.h"
#include "content/engine_override.h"
#include "engine/engine_install.h"
#include "engine/module_deps.h"
#include "engine/module_install.h"
#include "server/info_fetch.h"

namespace orvod {
namespace {

constexpr const char* kEngineNotInstalled = "Движок не установлен";

}  // namespace

StatusResponse GetStatus(Service& svc, std::string_view address,
                         const ManifestSleepFn& manifestSleep) {
  StatusResponse st;
  auto info = getServerInfo(svc.ops(), address);
  if (!info) {
    st.Status = "error";
    st.Message = info.error().message();
    return st;
  }
  // Everything below uses the build the override step returns, not the one the server reported.
  const BuildInfo build = applyEngineOverride(svc.ops(), info->build, manifestSleep);
  st.Server = info->info;
  st.Build = build;
  const std::string& engine = build.engine_version;
  if (engine.empty()) {
    st.Status = "error";
    st.Message = "Server did not report engine version";
    return st;
  }
  if (auto err = ensureDb(svc)) {
    st.Status = "error";
    st.Message = err.message();
    return st;
  }

  // An id of 0 means no match; the recorded engine and the modules are looked up by this id, so
  // only the engine install can be checked then.
  const std::int64_t versionId = findMatchingContentVersion(svc.db(), build.manifest_hash, build.hash);
  if (versionId == 0) {
    st.Status = "download";
    st.NeedsContent = true;
    st.NeedsEngine = !isEngineInstalled(svc, engine);
    if (st.NeedsEngine) st.Message = kEngineNotInstalled;
    return st;
  }

  const std::string recorded = getEngineDependency(svc.db(), versionId);
  // An active override skips this comparison. Otherwise a mismatch is reported even when the
  // required engine is installed.
  if (!recorded.empty() && recorded != engine && !engineOverrideActive()) {
    st.NeedsEngine = true;
    st.Message = fmt::format("Нужна версия движка {}, сервер требует {}", recorded, engine);
  } else if (!isEngineInstalled(svc, engine)) {
    st.NeedsEngine = true;
    st.Message = kEngineNotInstalled;
  } else if (!areModulesInstalled(svc, versionId)) {
    st.NeedsEngine = true;
    st.Message = "Модули не установлены";
  }
  // Missing modules set NeedsEngine too, so they also give "update".
  st.Status = st.NeedsEngine ? "update" : "play";
  return st;
}

nlohmann::ordered_json toOrderedJson(const StatusResponse& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status.Status;
  // Empty or unset parts are left out, so a failed info fetch yields no "server" or "build" key.
  if (!status.Message.empty()) out["message"] = status.Message;
  out["needs_content"] = status.NeedsContent;
  out["needs_engine"] = status.NeedsEngine;
  if (status.Server) out["server"] = toOrderedJson(*status.Server);
  if (status.Build) out["build"] = toOrderedJson(*status.Build);
  return out;
}

}  // namespace orvod
