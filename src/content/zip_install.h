// Installing a client build from the server's content zip: download, SHA-256
// check, and every file stored in the content database as a new version whose
// Hash is the digest of the manifest text the zip's files make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "content/blake2b.h"
#include "content/content_build.h"
#include "core/error.h"

namespace orvod {

struct ContentSite;

struct ZipIngest {
  Blake2bDigest manifestHash{};      // BLAKE2b-256 of the generated manifest text
  std::vector<std::string> modules;  // from the zip's "manifest.yml"
};

// Stores every file entry of `zipPath` under version `versionId`: one content
// row per distinct BLAKE2b-256 (existing rows are reused), one manifest row
// per entry. Honours pause and cancel before each entry (errAborted). On
// failure rows already written stay; the caller discards the version.
Result<ZipIngest> ingestZipIntoDb(const ContentSite& site, std::int64_t versionId,
                                  const std::filesystem::path& zipPath);

// Downloads the build's zip to "client.zip" in the downloads directory,
// verifies it unless skip-hash is set, and installs it as a new version
// (dependency rows and a cull included). Gives the new version id. Failures
// after the version row exists discard it.
Result<std::int64_t> installFromZip(const ContentSite& site, const ContentBuild& build,
                                    const InstallServices& services);

}  // namespace orvod
