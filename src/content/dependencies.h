// A content version's dependency rows (the engine and its modules) and the
// module list that a build's own "manifest.yml" declares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/content_build.h"
#include "core/error.h"

namespace orvod {

class DbSlot;

// The `modules` list of a "manifest.yml" document (empty when the key is
// missing). Malformed YAML, a `modules` that is not a list of scalars, or a
// document that is not a mapping is an error.
Result<std::vector<std::string>> parseManifestModules(std::string_view yaml);

// The module list of the version's stored "manifest.yml"; no such file, or
// one that does not parse, is an error.
Result<std::vector<std::string>> getManifestModulesFromDb(const DbSlot& slot,
                                                          std::int64_t versionId);

// Records "Zendro" at `engineVersion`, then each module of `modules` at the
// version `loadModules` resolves for that engine; unresolved modules are
// skipped. The modules manifest is loaded only when there are modules.
Error insertDependencies(const DbSlot& slot, std::int64_t versionId,
                         const std::string& engineVersion, const std::vector<std::string>& modules,
                         const std::function<Result<ModuleResolver>()>& loadModules);

}  // namespace orvod
