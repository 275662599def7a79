// A content version's dependency rows (the engine and its modules) and the
// module list that a build's own "manifest.yml" declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/content_build.h"
#include "core/error.h"

namespace orvod {

class DbSlot;

// Bounds on a "manifest.yml", which names a handful of modules.
struct YamlLimits {
  std::size_t maxBytes;
  int maxDepth;
  std::size_t maxNodes;  // scalars, lists, maps and aliases
  std::size_t maxAliases;
};
inline constexpr YamlLimits kManifestYmlLimits{1u << 20, 64, 100'000, 10'000};

// Whether `yaml` stays within kManifestYmlLimits, found by walking the
// parser's events without building the document: kind Limit when not.
// Malformed YAML passes (the parse reports it). A document beyond the limits
// is hostile and fails an install, where a malformed one is only ignored.
Error checkManifestYmlLimits(std::string_view yaml);
// The failure for a manifest.yml of `size` bytes, beyond the limit.
Error manifestYmlTooLong(std::uint64_t size);

// The `modules` list of a "manifest.yml" document (empty when the key is
// missing). Malformed YAML, a `modules` that is not a list of scalars, or a
// document that is not a mapping is an error (kind Parse); one beyond
// kManifestYmlLimits is refused before it is loaded (kind Limit).
Result<std::vector<std::string>> parseManifestModules(std::string_view yaml);

// The module list of the version's stored "manifest.yml"; no such file, or
// one that does not parse, is an error (kind Limit for one beyond the limits).
Result<std::vector<std::string>> getManifestModulesFromDb(const DbSlot& slot,
                                                          std::int64_t versionId);

// Records "Zendro" at `engineVersion`, then each module of `modules` at the
// version `loadModules` resolves for that engine; unresolved modules are
// skipped. The modules manifest is loaded only when there are modules.
Error insertDependencies(const DbSlot& slot, std::int64_t versionId,
                         const std::string& engineVersion, const std::vector<std::string>& modules,
                         const std::function<Result<ModuleResolver>()>& loadModules);

}  // namespace orvod
