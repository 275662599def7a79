/*
 * Fetches a module's archive, checks it against the manifest and has it unpacked under the modules
 * directory, and answers from the disk alone whether modules are present. The download passes
 * through a .part file, a finished zip and a staging directory before the version directory
 * appears. The installed checks look only for directory entries, so that order is what keeps an
 * unfinished module from being taken for a complete one. Nothing is shared between the functions
 * but the directory layout.
 */
#include "engine/module_install.h"

#include <fmt/format.h>

#include <system_error>

#include "core/operation.h"
#include "core/stages.h"
#include "core/strings.h"
#include "download/resume_download.h"
#include "download/sha256.h"
#include "download/space_check.h"
#include "download/zip_extract.h"
#include "engine/engine_fs.h"
#include "engine/module_deps.h"
#include "engine/staged_unpack.h"
#include "sys/own_files.h"

namespace orvod {

Error downloadModule(OperationControl& ops, const std::filesystem::path& modulesDir,
                     const std::string& name, const std::string& version,
                     const ModuleManifest& manifest, Trash* trash) {
  // Both lookups run before the name checks, so a module or version the manifest does not list
  // succeeds without touching the disk. A listed version without a build for this platform is an
  // error.
  auto module = manifest.find(name);
  if (module == manifest.end()) return {};
  auto entry = module->second.versions.find(version);
  if (entry == module->second.versions.end()) return {};
  auto platform = entry->second.platforms.find(std::string(kPlatformKey));
  if (platform == entry->second.platforms.end()) {
    return Error(ErrorKind::NotFound, fmt::format("Module {} missing build for {}", name, kPlatformKey));
  }
  // Name and version become parts of several paths below, so both have to pass before the first
  // directory is made.
  if (auto err = checkPathElement("module name", name); !err.ok()) return err;
  if (auto err = checkPathElement("module version", version); !err.ok()) return err;
  const PlatformBuild& pb = platform->second;

  // This directory stays empty until the unpacked tree is moved in. If the download fails, the
  // empty directory left behind still counts as not installed.
  const auto moduleDir = modulesDir / name;
  if (auto err = makeOwnDirs(modulesDir, name); !err.ok()) return err;
  // For name "A" and version "1.2" the download goes to "A-1.2.zip.part" and becomes "A-1.2.zip"
  // only after it has succeeded.
  const auto partPath = modulesDir / fmt::format("{}-{}.zip.part", name, version);
  const auto zipPath = modulesDir / fmt::format("{}-{}.zip", name, version);
  if (auto err = downloadWithResume(ops, pb.url, partPath, archiveSpaceCheck(modulesDir));
      !err.ok())
    return err;
  if (auto err = renameOwn(partPath, zipPath); !err.ok()) return err;
  auto sha = sha256File(zipPath);
  if (!sha.ok()) return sha.error();
  const std::string actual = sha256Hex(*sha);
  // Only the manifest's digest is lower-cased, so the comparison relies on sha256Hex giving
  // lower-case digits.
  if (!pb.sha256.empty() && toLowerAscii(pb.sha256) != actual) {
    return Error(ErrorKind::Parse, fmt::format("Module {} sha256 mismatch. Expected {}, got {}",
                                               name, pb.sha256, actual));
  }
  // Unpacked outside modules/N: any entry there makes the module count as
  // installed.
  return unpackIntoPlace(ops,
                         {.zipPath = zipPath,
                          .finalDir = moduleDir / version,
                          .stagingDir = modulesDir / fmt::format(".unpacking-{}-{}", name, version),
                          .stage = stage::kExtractingModules,
                          .trash = trash});
}

bool isModuleInstalled(const std::filesystem::path& modulesDir, std::string_view name,
                       std::string_view version) {
  if (!isSafePathElement(name) || !isSafePathElement(version)) return false;
  std::error_code ec;
  const auto moduleDir = modulesDir / std::string(name);
  // A link planted at modules/ or modules/<name> is not a module of ours.
  if (!isOwnDir(modulesDir) || !isOwnDir(moduleDir)) return false;
  // An error here reads as "does not exist" and falls through to the search for any entry.
  if (std::filesystem::exists(moduleDir / std::string(version), ec)) return true;
  // An iterator over an empty directory equals the end iterator at once; one that cannot be opened
  // sets ec and gives false.
  std::filesystem::directory_iterator it(moduleDir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

bool areModulesInstalled(const DbSlot& db, const std::filesystem::path& modulesDir,
                         std::int64_t versionId) {
  auto deps = getModuleDependencies(db, versionId);
  if (!deps.ok()) return true;
  for (const auto& d : *deps) {
    // The engine has a dependency row like the modules but is not looked for under the modules
    // directory.
    if (d.name == kEngineModuleName) continue;
    if (!isModuleInstalled(modulesDir, d.name, d.version)) return false;
  }
  return true;
}

}  // namespace orvod
