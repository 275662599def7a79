#include "app/install_services.h"

#include <memory>

#include "app/service.h"
#include "download/download_errors.h"
#include "download/resume_download.h"
#include "engine/manifests.h"

namespace orvod {

InstallServices defaultInstallServices(Service& svc) {
  InstallServices s;
  s.download = [&svc](const std::string& url, const std::filesystem::path& path) {
    return downloadWithResume(svc.ops(), url, path);
  };
  s.loadModules = [&svc]() -> Result<ModuleResolver> {
    auto manifest = getModulesManifest(svc.ops());
    if (!manifest.ok()) return manifest.error();
    auto shared = std::make_shared<const ModuleManifest>(std::move(*manifest));
    return ModuleResolver([shared](const std::string& module, const std::string& engineVersion) {
      return resolveModuleVersion(module, engineVersion, *shared);
    });
  };
  s.isRetryable = isRetryableDownloadErr;
  return s;
}

}  // namespace orvod
