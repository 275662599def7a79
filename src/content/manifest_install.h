// Installing a client build from the server's content manifest: fetch and
// verify the manifest, download only the contents the database lacks, and
// link the new version's files in one transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "content/content_build.h"
#include "content/manifest_text.h"
#include "core/error.h"

namespace orvod {

class OperationControl;
struct ContentSite;

struct FetchedManifest {
  std::string text;  // exactly as received; its BLAKE2b-256 is the manifest digest
  std::vector<ManifestEntry> entries;
};

// GETs and parses the manifest at `url`, with up to 5 attempts: network
// failures that `services.isRetryable` accepts, 429 and 5xx are tried again
// after 0.5, 1, 1.5 and 2 s. Cancellation, also during a pause, gives
// errAborted.
Result<FetchedManifest> fetchManifest(OperationControl& ops, const std::string& url,
                                      const InstallServices& services);

// Installs the build from its manifest as a new version and gives its id.
// Failures after the version row exists discard it.
Result<std::int64_t> installFromManifest(const ContentSite& site, const ContentBuild& build,
                                         const InstallServices& services);

}  // namespace orvod
