// The services the install flows use in the daemon.
#pragma once

#include "content/content_build.h"

namespace orvod {

class Service;

// The resumable download, module versions from the modules manifest, the
// download retry classification and a sleep that wakes on cancel.
InstallServices defaultInstallServices(Service& svc);

}  // namespace orvod
