/*
 * Installs the engine build and modules a content version needs, and finds engines already on
 * disk. ensureEngineAndModules drives the work: holding a lock on the engines directory it asks
 * isEngineInstalled, calls downloadEngine if the answer is no, then does the same for modules
 * under a second lock. downloadEngine goes from manifest entry to part file, archive, checksum and
 * staged unpack. Daemons share no state but the directory tree, which is why presence is tested
 * once the lock is held.
 */
#include "engine/engine_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/operation.h"
#include "core/stages.h"
#include "core/strings.h"
#include "download/resume_download.h"
#include "download/sha256.h"
#include "download/space_check.h"
#include "engine/engine_fs.h"
#include "engine/module_deps.h"
#include "engine/module_install.h"
#include "engine/staged_unpack.h"
#include "net/url.h"
#include "server/server_info.h"
#include "sql/db_slot.h"
#include "sys/file_lock.h"
#include "sys/fs_search.h"
#include "sys/own_files.h"

namespace orvod {
namespace {

// Does not follow links, so a dangling link counts as present. A failed lookup counts as absent.
bool pathExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Locks our directory `dir` against installs into it by other daemons on the
// base directory (and by other tasks of ours), waiting with pause and cancel.
Result<UniqueFd> lockInstallDir(OperationControl& ops, const std::filesystem::path& dir) {
  return lockOwnDir(dir, [&ops] {
    if (Error e = ops.waitIfPausedOrCancelled(); !e.ok()) return e;
    return ops.sleep(std::chrono::milliseconds(50));
  });
}

// Formats the keys for a log line in the map's sorted order: two platforms give "[linux-x64
// osx-arm64]", an empty map gives "[]".
std::string platformKeys(const std::map<std::string, PlatformBuild>& platforms) {
  std::string out = "[";
  for (const auto& [key, build] : platforms) {
    if (out.size() > 1) out += ' ';
    out += key;
  }
  return out + "]";
}

}  // namespace

Error ensureEngineAndModules(const EngineSite& site, const BuildInfo& build,
                             std::int64_t versionId) {
  const std::string& version = build.engine_version;
  if (version.empty()) {
    logf("ensureEngineAndModules: engine version missing");
    return Error::make("Engine version missing");
  }
  if (auto err = checkPathElement("engine version", version); !err.ok()) {
    logf("ensureEngineAndModules: {}", err.message());
    return err;
  }
  logf("ensureEngineAndModules: checking engine {}", version);
  // Checked again under the lock: another daemon may have installed it
  // while we waited.
  auto enginesLock = lockInstallDir(site.ops, site.enginesDir);
  if (!enginesLock.ok()) return enginesLock.error();
  if (isEngineInstalled(site.enginesDir, version)) {
    logf("ensureEngineAndModules: engine {} already installed", version);
  } else {
    logf("ensureEngineAndModules: engine {} not installed, downloading...", version);
    site.ops.emit({.stage = stage::kDownloadingEngine,
                   .message = fmt::format("Downloading engine {}", version)});
    if (auto err = downloadEngine(site.ops, site.enginesDir, version, site.trash); !err.ok()) {
      logf("ensureEngineAndModules: downloadEngine failed: {}", err.message());
      return err;
    }
    logf("ensureEngineAndModules: engine {} downloaded successfully", version);
  }
  // Dropping the descriptor gives up the engines lock before the module phase, so slow module
  // downloads do not hold back engine installs elsewhere.
  enginesLock->reset();

  auto deps = getModuleDependencies(site.db, versionId);
  std::vector<ModuleDependency> modules;
  // A failed dependency query is handled like a version without modules: the list stays empty and
  // the engine alone makes the call succeed.
  if (deps.ok()) {
    for (auto& d : *deps) {
      // The rows may also name the engine itself, which was handled above from
      // build.engine_version.
      if (d.name != kEngineModuleName) modules.push_back(std::move(d));
    }
  }
  if (modules.empty()) return {};

  site.ops.emit({.stage = stage::kDownloadingModules,
                 .message = fmt::format("Downloading {} modules", modules.size())});
  // One fetch serves the whole list, and it happens before locking so that network waits do not
  // block other module installs.
  auto manifest = getModulesManifest(site.ops);
  if (!manifest.ok()) return manifest.error();
  auto modulesLock = lockInstallDir(site.ops, site.modulesDir);
  if (!modulesLock.ok()) return modulesLock.error();
  for (const auto& m : modules) {
    if (isModuleInstalled(site.modulesDir, m.name, m.version)) continue;
    if (auto err =
            downloadModule(site.ops, site.modulesDir, m.name, m.version, *manifest, site.trash);
        !err.ok())
      return err;
  }
  return {};
}

Error downloadEngine(OperationControl& ops, const std::filesystem::path& enginesDir,
                     const std::string& version, Trash* trash) {
  logf("downloadEngine: version={}", version);
  if (auto err = checkPathElement("engine version", version); !err.ok()) return err;
  auto manifest = getEngineManifest(ops);
  if (!manifest.ok()) {
    logf("downloadEngine: failed to get manifest: {}", manifest.error().message());
    return manifest.error();
  }
  auto entry = manifest->find(version);
  if (entry == manifest->end()) {
    logf("downloadEngine: version {} not found in manifest (available: {} versions)", version,
         manifest->size());
    return Error(ErrorKind::NotFound, fmt::format("Engine version {} not found in manifest", version));
  }
  const auto& platforms = entry->second.platforms;
  auto platform = platforms.find(std::string(kPlatformKey));
  if (platform == platforms.end()) {
    logf("downloadEngine: platform {} not found (available platforms: {})", kPlatformKey,
         platformKeys(platforms));
    return Error(ErrorKind::NotFound,
                 fmt::format("Engine build not found for platform {}", kPlatformKey));
  }
  const PlatformBuild& pb = platform->second;
  logf("downloadEngine: downloading from {} (sha256={})", net::urlForMessage(pb.url),
       clipText(pb.sha256));

  if (auto err = makeOwnDirs(enginesDir); !err.ok()) return err;
  // The part name depends on the version alone, so a later call for the same version works on the
  // same file. The archive takes its .zip name only after the download reported success.
  const auto partPath = enginesDir / fmt::format("{}.zip.part", version);
  const auto zipPath = enginesDir / fmt::format("{}.zip", version);
  if (auto err = downloadWithResume(ops, pb.url, partPath, archiveSpaceCheck(enginesDir));
      !err.ok()) {
    logf("downloadEngine: download failed: {}", err.message());
    return err;
  }
  if (auto err = renameOwn(partPath, zipPath); !err.ok()) return err;

  auto sha = sha256File(zipPath);
  if (!sha.ok()) return sha.error();
  const std::string actual = sha256Hex(*sha);
  // The manifest may spell the digest in capitals, so that side is lowered first: "AB12" is
  // compared as "ab12". This relies on sha256Hex producing lowercase digits.
  if (!pb.sha256.empty() && toLowerAscii(pb.sha256) != actual) {
    return Error(ErrorKind::Parse,
                 fmt::format("Engine sha256 mismatch. Expected {}, got {}", pb.sha256, actual));
  }

  // Staging sits beside the final directory. For 0.20.1 it is ".unpacking-0.20.1", a name that the
  // matching in isEngineInstalled does not accept for 0.20.1, so a half-unpacked build is not
  // mistaken for an installed one.
  return unpackIntoPlace(ops, {.zipPath = zipPath,
                               .finalDir = enginesDir / version,
                               .stagingDir = enginesDir / (".unpacking-" + version),
                               .stage = stage::kExtractingEngine,
                               .prepare =
                                   [&pb](const std::filesystem::path& dir) {
                                     // pb points into the local manifest, which outlives this
                                     // call. A failed signature write does not fail the install;
                                     // without an engine.sig, getEngineSignature returns an empty
                                     // string.
                                     if (!pb.sig.empty())
                                       (void)writeFileWithMode(dir / "engine.sig", pb.sig, 0644);
                                   },
                               .trash = trash});
}

bool isEngineInstalled(const std::filesystem::path& enginesDir, std::string_view rawVersion) {
  const std::string version(trimSpace(rawVersion));
  if (!isSafePathElement(version)) return false;
  // Only our own directories count: a link planted there is not installed,
  // and the install replaces it.
  if (!isOwnDir(enginesDir)) return false;
  if (isOwnDir(enginesDir / version) && engineDirHasExe(enginesDir / version)) return true;

  std::error_code ec;
  std::vector<std::string> dirs;
  for (std::filesystem::directory_iterator it(enginesDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeEc;
    // The entry's own type is read, so a link to a directory is left out. An error from one entry
    // goes to typeEc and does not end the loop, which watches ec.
    if (it->symlink_status(typeEc).type() == std::filesystem::file_type::directory) {
      dirs.push_back(it->path().filename().string());
    }
  }
  // A listing that broke off partway gives "not installed" rather than an answer from a partial
  // list.
  if (ec) return false;
  std::sort(dirs.begin(), dirs.end());
  const auto startsWithDot = [](const std::string& s, const std::string& prefix) {
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0 &&
           s[prefix.size()] == '.';
  };
  for (const auto& d : dirs) {
    if ((d == version || startsWithDot(d, version) || startsWithDot(version, d)) &&
        engineDirHasExe(enginesDir / d)) {
      return true;
    }
  }
  return false;
}

bool engineDirHasExe(const std::filesystem::path& engineDir) {
  std::error_code ec;
  if (!std::filesystem::exists(engineDir, ec)) return false;
  // getEngineExecutableIn returns a path even when it found nothing, so the path itself is tested
  // here.
  if (pathExists(getEngineExecutableIn(engineDir))) return true;
  return pathExists(engineDir / "Zendro.Client.app") || pathExists(engineDir / "Zendro.Client.dll");
}

std::filesystem::path getEngineExecutableIn(const std::filesystem::path& engineDir) {
  if (auto p = findZendroMacExecutable(engineDir)) return *p;
  if (auto p = findFirstExecutable(engineDir)) return *p;
  return engineDir / "Zendro.Client.app" / "Contents" / "MacOS" / "Zendro.Client";
}

std::filesystem::path getEngineExecutable(const std::filesystem::path& enginesDir,
                                          std::string_view version) {
  // The version is not trimmed here: " 0.20.1" yields an empty path, though isEngineInstalled
  // accepts it.
  if (!isSafePathElement(version)) return {};
  return getEngineExecutableIn(enginesDir / version);
}

std::filesystem::path getEngineZipPath(const std::filesystem::path& enginesDir,
                                       std::string_view version) {
  if (!isSafePathElement(version)) return {};
  return enginesDir / fmt::format("{}.zip", version);
}

std::string getEngineSignature(const std::filesystem::path& enginesDir, std::string_view version) {
  if (!isSafePathElement(version)) return {};
  std::ifstream in(enginesDir / version / "engine.sig", std::ios::binary);
  // A missing file and a read error both give an empty string, so callers cannot tell them from an
  // empty signature file.
  if (!in) return {};
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {};
  return std::string(trimSpace(text));
}

}  // namespace orvod
