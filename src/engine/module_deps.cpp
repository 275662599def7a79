/*
 * Works out which modules a content version needs, writes module files stored in the content
 * database to modules/<name>/<version>/, and builds the environment variables that point to them.
 * materializeModules and getModuleEnv read the same dependency rows and, when these yield nothing,
 * fall back to assembly names found in the content manifest, with "content" in place of a version.
 * Where the files exist in the database alone, materializeModules has to run first, since
 * getModuleEnv writes no files and just searches the disk.
 */
#include "engine/module_deps.h"

#include <unistd.h>

#include <string>

#include "content/content_db.h"
#include "core/log.h"
#include "engine/engine_fs.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "sys/fs_search.h"
#include "sys/own_files.h"

namespace orvod {
namespace {

// readPairs reads by position, so the name must stay column 0 and the version column 1. This query
// keeps the engine's own 'Zendro' row, which kModulePairsSql leaves out.
constexpr std::string_view kAllDependenciesSql =
    "SELECT ModuleName as name, ModuleVersion as version FROM ContentEngineDependency WHERE "
    "VersionId = ?";
constexpr std::string_view kEngineVersionSql =
    "SELECT ModuleVersion as version FROM ContentEngineDependency WHERE VersionId = ? AND "
    "ModuleName = 'Zendro'";
constexpr std::string_view kModulePairsSql =
    "SELECT ModuleName, ModuleVersion FROM ContentEngineDependency WHERE VersionId = ? AND "
    "ModuleName != 'Zendro'";
constexpr std::string_view kContentFilesSql =
    "\nSELECT Content.Data, ContentManifest.Path\nFROM ContentManifest\nJOIN Content ON Content.Id "
    "= ContentManifest.ContentId\nWHERE ContentManifest.VersionId = ? AND ContentManifest.Path "
    "LIKE ?";
// The three patterns cover a file at the root, after a slash and after a backslash.
// findContentModules checks the ending again.
constexpr std::string_view kContentAssembliesSql =
    "SELECT DISTINCT ContentManifest.Path\nFROM ContentManifest\nWHERE ContentManifest.VersionId "
    "= ?\n  AND (\n    ContentManifest.Path LIKE 'Content.%.dll'\n    OR ContentManifest.Path "
    "LIKE '%/Content.%.dll'\n    OR ContentManifest.Path LIKE '%\\Content.%.dll'\n  )";

Result<std::vector<ModuleDependency>> readPairs(const DbSlot& slot, std::string_view sql,
                                                std::int64_t versionId) {
  auto db = requireDb(slot);
  if (!db.ok()) return db.error();
  // Declared before the statement, so the statement is destroyed first, while the connection is
  // still leased.
  auto lease = (*db)->acquire();
  if (!lease.ok()) return lease.error();
  auto stmt = (*lease)->prepare(sql);
  if (!stmt.ok()) return stmt.error();
  stmt->bindInt(1, versionId);
  std::vector<ModuleDependency> out;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row.ok()) {
      if (first) return row.error();
      break;  // a late iteration failure ends the list without an error
    }
    if (!*row) break;
    // Rows with a NULL or non-text name or version are dropped without a log line or an error.
    if (stmt->columnType(0) != sql::ColumnType::Text ||
        stmt->columnType(1) != sql::ColumnType::Text) {
      continue;
    }
    out.push_back({stmt->columnText(0), stmt->columnText(1)});
  }
  return out;
}

std::string lastElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool hasDll(const std::filesystem::path& dir) { return findFirstFileWithExt(dir, ".dll").has_value(); }

// Copies the content files whose paths end with `fileName` into `dir`.
Error copyContentFiles(sql::Connection& conn, std::int64_t versionId, const std::string& fileName,
                       const std::filesystem::path& dir) {
  auto stmt = conn.prepare(kContentFilesSql);
  if (!stmt.ok()) return stmt.error();
  // For "Content.Client.dll" the pattern is "%Content.Client.dll", which matches
  // "bin/Content.Client.dll" and also "bin/My.Content.Client.dll"; each file is written under its
  // own last path element.
  stmt->bindInt(1, versionId).bindText(2, "%" + fileName);
  while (true) {
    auto row = stmt->step();
    // Unlike in readPairs, a late failure is an error here, because a silent stop would leave
    // files out.
    if (!row.ok()) return row.error();
    if (!*row) return {};
    const std::string name = lastElement(stmt->columnTextView(1));
    // A path such as "a/.." has no file name to write under.
    if (!isSafePathElement(name)) continue;
    const auto data = stmt->columnBlobView(0);
    if (auto err = writeFileWithMode(
            dir / name, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
            0644);
        !err.ok()) {
      return err;
    }
  }
}

Error checkPair(const ModuleDependency& dep) {
  if (auto err = checkPathElement("module name", dep.name); !err.ok()) return err;
  return checkPathElement("module version", dep.version);
}

// Prefers <name>.dll, then takes the first .dll found; empty when there is none.
std::string moduleAssemblyPath(const std::filesystem::path& dir, const std::string& name) {
  if (auto p = findFirstFileByName(dir, name + ".dll")) return p->string();
  if (auto p = findFirstFileWithExt(dir, ".dll")) return p->string();
  return {};
}

}  // namespace

Result<std::vector<ModuleDependency>> getModuleDependencies(const DbSlot& slot,
                                                            std::int64_t versionId) {
  return readPairs(slot, kAllDependenciesSql, versionId);
}

// Failures, a missing row and a non-text version all give "", so callers cannot tell them apart.
// If several rows exist, the first one returned is used.
std::string getEngineDependency(const DbSlot& slot, std::int64_t versionId) {
  auto db = requireDb(slot);
  if (!db.ok()) return {};
  auto lease = (*db)->acquire();
  if (!lease.ok()) return {};
  auto stmt = (*lease)->prepare(kEngineVersionSql);
  if (!stmt.ok()) return {};
  stmt->bindInt(1, versionId);
  auto row = stmt->step();
  if (!row.ok() || !*row || stmt->columnType(0) != sql::ColumnType::Text) return {};
  return stmt->columnText(0);
}

Result<std::vector<std::string>> findContentModules(const DbSlot& slot, std::int64_t versionId) {
  auto db = requireDb(slot);
  if (!db.ok()) return db.error();
  auto lease = (*db)->acquire();
  if (!lease.ok()) return lease.error();
  auto stmt = (*lease)->prepare(kContentAssembliesSql);
  if (!stmt.ok()) return stmt.error();
  stmt->bindInt(1, versionId);
  std::vector<std::string> names;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row.ok()) {
      if (first) return row.error();
      break;
    }
    if (!*row) break;
    std::string name = lastElement(stmt->columnTextView(0));
    constexpr std::string_view kDll = ".dll";
    if (name.size() < kDll.size() || name.compare(name.size() - kDll.size(), kDll.size(), kDll) != 0) {
      continue;
    }
    name.resize(name.size() - kDll.size());
    if (name.empty()) continue;
    // DISTINCT works on whole paths, so "a/Content.Client.dll" and "b/Content.Client.dll" both
    // arrive and both shorten to "Content.Client"; this scan keeps the first.
    bool taken = false;
    for (const auto& n : names) taken = taken || n == name;
    if (!taken) names.push_back(std::move(name));
  }
  if (names.empty()) logf("content modules not found in manifest");
  return names;
}

Error materializeModules(const DbSlot& dbSlot, const std::filesystem::path& modulesDir,
                         std::int64_t versionId) {
  if (!dbSlot.get()) return Error::make("Database not initialized");
  auto pairs = readPairs(dbSlot, kModulePairsSql, versionId);
  if (!pairs.ok()) return pairs.error();
  if (auto err = makeOwnDirs(modulesDir); !err.ok()) return err;
  // Without module rows, the names found among the content files stand in, under the fixed version
  // "content", which getModuleEnv looks for too.
  if (pairs->empty()) {
    auto names = findContentModules(dbSlot, versionId);
    if (!names.ok()) return names.error();
    for (auto& n : *names) pairs->push_back({std::move(n), "content"});
  }
  // Refuse the whole step before writing anything when one name would leave
  // the modules directory.
  for (const auto& dep : *pairs) {
    if (auto err = checkPair(dep); !err.ok()) return err;
  }

  // Leased only now, after readPairs and findContentModules gave back their own connections;
  // leasing earlier would make this call hold two at once.
  auto db = requireDb(dbSlot);
  if (!db.ok()) return db.error();
  auto lease = (*db)->acquire();
  if (!lease.ok()) return lease.error();
  for (const auto& dep : *pairs) {
    const auto dir = modulesDir / dep.name / dep.version;
    // Checked first: a link planted at modules/<name> must neither pass for
    // the module nor receive its files.
    if (auto err = makeOwnDirs(modulesDir, std::filesystem::path(dep.name) / dep.version);
        !err.ok())
      return err;
    // A directory that already has a .dll, whatever its name, is taken as complete, so repeating
    // the call writes nothing for it.
    if (hasDll(dir)) continue;
    // A file that the content lacks is no error: copyContentFiles just finds no rows.
    for (const std::string& suffix : {std::string(".dll"), std::string(".pdb"),
                                      std::string(".deps.json")}) {
      if (auto err = copyContentFiles(**lease, versionId, dep.name + suffix, dir); !err.ok())
        return err;
    }
    // A module without a .dll does not fail the step. rmdir removes only an empty directory, so
    // one that received other files stays.
    if (!hasDll(dir)) {
      logf("module dll missing after materialize: {}", dir.string());
      // An empty directory would count as an installed module from now on
      // and keep the next install from downloading it.
      (void)::rmdir(dir.c_str());
    }
  }
  return {};
}

// "Content.Client" becomes "ZENDRO_MODULE_CONTENT_CLIENT". Only ASCII letters are raised, whatever
// the locale, and names that differ only in letter case or in dot against underscore share one
// variable.
std::string moduleEnvName(std::string_view moduleName) {
  std::string out = "ZENDRO_MODULE_";
  for (char c : moduleName) {
    if (c == '.') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

std::map<std::string, std::string> getModuleEnv(const DbSlot& dbSlot,
                                                const std::filesystem::path& modulesDir,
                                                std::int64_t versionId) {
  std::map<std::string, std::string> env;
  if (!dbSlot.get()) return env;
  auto pairs = readPairs(dbSlot, kModulePairsSql, versionId);
  if (!pairs.ok()) return env;
  for (const auto& dep : *pairs) {
    // One bad pair is skipped here and the others still get their variables, whereas
    // materializeModules refuses the whole step.
    if (auto err = checkPair(dep); !err.ok()) {
      logf("module skipped: {}", err.message());
      continue;
    }
    const auto dir = modulesDir / dep.name / dep.version;
    std::string path = moduleAssemblyPath(dir, dep.name);
    if (path.empty()) {
      logf("module dll not found, using dir: {}", dir.string());
      path = dir.string();
    }
    env[moduleEnvName(dep.name)] = path;
  }
  // The fallback below is also reached when each pair was skipped as invalid, not just when there
  // were no rows.
  if (!env.empty()) return env;
  auto names = findContentModules(dbSlot, versionId);
  if (!names.ok()) return env;
  for (const auto& name : *names) {
    if (!isSafePathElement(name)) continue;
    const auto dir = modulesDir / name / "content";
    std::string path = moduleAssemblyPath(dir, name);
    // As for the pairs above, the directory stands in when no assembly is found.
    env[moduleEnvName(name)] = path.empty() ? dir.string() : path;
  }
  return env;
}

}  // namespace orvod
