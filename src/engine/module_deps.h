// A content version's engine and module dependencies as recorded in the
// content database, module files placed on disk, and the environment that
// tells the game client where each module lies.
//
// These run on the install or launch task; the queries are not tied to the
// operation's cancellation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvod {

class DbSlot;

// The row name that stands for the engine itself.
inline constexpr std::string_view kEngineModuleName = "Zendro";

struct ModuleDependency {
  std::string name;
  std::string version;

  friend bool operator==(const ModuleDependency&, const ModuleDependency&) = default;
};

// Every dependency row of the version, the engine's included, in query
// order. Rows that are not two texts are skipped; a failing query (or a
// closed database) is an error.
Result<std::vector<ModuleDependency>> getModuleDependencies(const DbSlot& slot,
                                                            std::int64_t versionId);

// The engine version recorded for the version; "" when none or on failure.
std::string getEngineDependency(const DbSlot& slot, std::int64_t versionId);

// The content assemblies ("Content.*.dll") of the version as module names,
// each once, in query order. "Database not initialized" without a database.
Result<std::vector<std::string>> findContentModules(const DbSlot& slot, std::int64_t versionId);

// Places the files of every module the version needs under the modules
// directory: a module directory that already holds an assembly is left
// alone; otherwise the module's .dll, .pdb and .deps.json are copied out of
// the version's content. A version listing no modules gets its content
// assemblies under modules/N/content. A module name or version that would
// leave the modules directory fails the step before anything is written.
Error materializeModules(const DbSlot& db, const std::filesystem::path& modulesDir,
                         std::int64_t versionId);

// "ZENDRO_MODULE_" + name with "." as "_", upper-cased.
std::string moduleEnvName(std::string_view moduleName);

// Variable name -> path of each module's assembly (or its directory). Never
// fails: problems give fewer entries.
std::map<std::string, std::string> getModuleEnv(const DbSlot& db,
                                                const std::filesystem::path& modulesDir,
                                                std::int64_t versionId);

}  // namespace orvod
