// What the install flows need to know about a server's client build, and the
// services they borrow from other subsystems, passed in so that each can be
// replaced in tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"

namespace orvod {

// The content fields of a server's build description.
struct ContentBuild {
  std::string downloadUrl;          // "download_url": the client zip
  std::string hash;                 // "hash": SHA-256 of the zip, hex
  std::string manifestUrl;          // "manifest_url"
  std::string manifestDownloadUrl;  // "manifest_download_url"
  std::string manifestHash;         // "manifest_hash": BLAKE2b-256 of the manifest, hex
  std::string forkId;               // "fork_id"
  std::string version;              // "version"
  std::string engineVersion;        // after any override
};

// The version of a module to use with an engine version; "" when none fits.
using ModuleResolver =
    std::function<std::string(const std::string& module, const std::string& engineVersion)>;

struct InstallServices {
  // Downloads `url` into `path`, resuming what is there and retrying.
  std::function<Error(const std::string& url, const std::filesystem::path& path)> download;
  // Loads the modules manifest; its failure fails the dependency step.
  std::function<Result<ModuleResolver>()> loadModules;
  // Whether a failed manifest request is worth another attempt (empty:
  // isRetryableDownloadErr).
  std::function<bool(const Error&)> isRetryable;
};

}  // namespace orvod
