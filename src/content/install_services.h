// The services the install flows use in the daemon.
#pragma once

#include "content/content_build.h"

namespace orvod {

class Service;

// Module versions from the modules manifest, real sleeps, and the default
// retry classification. `download` stays empty until the resumable download
// is wired in by the caller.
InstallServices defaultInstallServices(Service& svc);

}  // namespace orvod
