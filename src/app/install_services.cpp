#include "app/install_services.h"

#include <memory>

#include "app/service.h"
#include "content/install_space.h"
#include "download/download_errors.h"
#include "download/resume_download.h"
#include "download/space_check.h"
#include "engine/manifests.h"

namespace orvod {

InstallServices defaultInstallServices(Service& svc) {
  InstallServices s;
  // The content zip; before its first byte is written, the zip and what it
  // unpacks into the database and the content cache must fit.
  s.download = [&svc](const std::string& url, const std::filesystem::path& path) {
    return downloadWithResume(
        svc.ops(), url, path, [&svc](std::int64_t incoming, std::int64_t total) {
          return checkFreeSpace(svc.downloadsDir, zipInstallBytes(incoming, total));
        });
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
