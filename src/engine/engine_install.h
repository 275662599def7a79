// Engine builds on disk: whether a version is installed, where its client
// executable, archive and signature are, and downloading, verifying and
// unpacking a build that is missing. Engine builds live in
// <base>/engines/<version>/ with their archive kept as <version>.zip beside.
//
// Everything runs on the caller's (operation) task; downloads and extraction
// honour pause and cancel and end with "aborted" when cancelled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "download/zip_extract.h"
#include "engine/manifests.h"

namespace orvod {

class DbSlot;
class OperationControl;
class Trash;
struct BuildInfo;

// What the engine and module installs borrow from the daemon: the operation
// they run in, the content database (for the version's module rows) and the
// two directories they fill.
struct EngineSite {
  OperationControl& ops;
  const DbSlot& db;
  std::filesystem::path enginesDir;  // <base>/engines
  std::filesystem::path modulesDir;  // <base>/modules
  Trash* trash = nullptr;            // takes failed unpacks (engine/staged_unpack.h)
};

// Makes sure the build's engine version and every module that the content
// version's dependency rows name are unpacked, downloading what is missing.
// "Engine version missing" for a build without engine version; an engine
// version that would leave the engines directory is refused.
Error ensureEngineAndModules(const EngineSite& site, const BuildInfo& build,
                             std::int64_t versionId);

// Downloads engine `version` from the engine manifest into
// engines/<version>.zip, checks its SHA-256 (whatever ORVO_SKIP_HASH says),
// writes engine.sig and unpacks it into engines/<version>/.
// A failed unpack's files go to `trash` when given.
Error downloadEngine(OperationControl& ops, const std::filesystem::path& enginesDir,
                     const std::string& version, Trash* trash = nullptr);

// Whether <enginesDir>/<version> (after trimming), or a directory whose name is
// that version with components added or removed (0.20.1.0, 0.20), holds a
// launchable build. A version that is not one plain directory name is not
// installed.
bool isEngineInstalled(const std::filesystem::path& enginesDir, std::string_view version);

// Whether `engineDir` holds a client executable, a "Zendro.Client.app" or a
// "Zendro.Client.dll".
bool engineDirHasExe(const std::filesystem::path& engineDir);

// The client executable of engine `version`: the one inside its app bundle,
// else the first executable file, else the path the bundle's executable
// would have. Need not exist. Empty for a version that is not one plain
// directory name (such a version is never installed).
std::filesystem::path getEngineExecutable(const std::filesystem::path& enginesDir,
                                          std::string_view version);
std::filesystem::path getEngineExecutableIn(const std::filesystem::path& engineDir);

// engines/<version>.zip, existing or not (empty for an unsafe version).
std::filesystem::path getEngineZipPath(const std::filesystem::path& enginesDir,
                                       std::string_view version);

// The trimmed text of engines/<version>/engine.sig; "" when unreadable.
std::string getEngineSignature(const std::filesystem::path& enginesDir, std::string_view version);

}  // namespace orvod
