// Engine modules on disk: modules/<name>/<version>/ unpacked from the module
// manifest's archives (kept as modules/<name>-<version>.zip).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/engine_install.h"
#include "engine/manifests.h"

namespace orvod {

class DbSlot;
class OperationControl;
class Trash;

// Downloads, verifies and unpacks one module from an already fetched module
// manifest. A module, or a module version, that the manifest does not list
// is skipped with success. A name or version that would leave the modules
// directory is refused before anything is written. A failed unpack's files
// go to `trash` when given.
Error downloadModule(OperationControl& ops, const std::filesystem::path& modulesDir,
                     const std::string& name, const std::string& version,
                     const ModuleManifest& manifest, Trash* trash = nullptr);

// modules/<name>/<version> exists, or modules/<name> holds any entry: any
// installed version of a module satisfies a request for another.
bool isModuleInstalled(const std::filesystem::path& modulesDir, std::string_view name,
                       std::string_view version);

// Every module the version's dependency rows name (the engine aside) is
// installed; true for none. A failing query counts as no modules.
bool areModulesInstalled(const DbSlot& db, const std::filesystem::path& modulesDir,
                         std::int64_t versionId);

}  // namespace orvod
