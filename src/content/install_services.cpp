/*
 * Supplies the install flow with a loader that fetches the modules manifest when called and
 * returns a resolver bound to it.
 */
#include "content/install_services.h"

#include <memory>

#include "bridge/service.h"
#include "engine/manifests.h"
#include "engine/versions.h"

namespace orvod {

InstallServices defaultInstallServices(Service& svc) {
  InstallServices s;
  s.loadModules = [&svc]() -> Result<ModuleResolver> {
    auto manifest = getModulesManifest(svc.ops());
    if (!manifest) return manifest.error();
    // Shared ownership keeps the manifest alive for as long as a copy of the resolver exists.
    auto shared = std::make_shared<const ModuleManifest>(std::move(*manifest));
    return ModuleResolver([shared](const std::string& module, const std::string& engineVersion) {
      return resolveModuleVersion(module, engineVersion, *shared);
    });
  };
  return s;
}

}  // namespace orvod
