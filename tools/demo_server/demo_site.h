// The demo game server's site: the sample build in both forms the daemon
// installs, an engine manifest with one engine build, a module manifest with
// one module, and the info records that point at them.
//
//   GET  /info, /manifest/info   info record of the manifest form
//   GET  /zip/info               info record of the zip form
//   GET  /manifest.txt           content manifest
//   POST /download               content download stream
//   GET  /client.zip             the build as one zip (Range supported)
//   GET  /engines.json, /modules.json and the archives they name
//
// URLs inside the records are built from the request's Host header, so the
// site answers correctly on whatever port it listens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "demo_server/sample_build.h"
#include "httpserve/http_server.h"

namespace orvo::demo {

struct SiteOptions {
  SampleOptions sample;
  std::string engineVersion = "2.3.0";
  std::string moduleName = "Sample.Module";
  std::string moduleVersion = "2.0.0";
  // Bytes per second for the content stream and the zip; 0: as fast as possible.
  std::uint64_t rate = 0;
  // Serve one file's bytes damaged (its hash stays that of the good bytes).
  bool corrupt = false;
  // Where the zip is written; it is removed with the site.
  std::filesystem::path workDir;
};

class DemoSite {
 public:
  // Generates the build, the manifest and the zip; throws std::runtime_error
  // (or std::length_error past the zip format's limits).
  explicit DemoSite(SiteOptions options);
  ~DemoSite();
  DemoSite(const DemoSite&) = delete;
  DemoSite& operator=(const DemoSite&) = delete;

  void mount(httpserve::Server& server);

  const SampleBuild& build() const { return build_; }
  const std::string& manifestText() const { return manifest_; }
  // Files of the engine and of the module archive: name to bytes.
  const std::map<std::string, std::string>& engineFiles() const { return engineFiles_; }
  const std::map<std::string, std::string>& moduleFiles() const { return moduleFiles_; }
  const SiteOptions& options() const { return options_; }

 private:
  httpserve::Response info(const httpserve::Request& req, bool manifestForm) const;
  httpserve::Response contentStream(const httpserve::Request& req) const;
  httpserve::Response clientZip(const httpserve::Request& req) const;
  std::string engineManifest(const std::string& base) const;
  std::string moduleManifest(const std::string& base) const;
  std::string engineZipPath() const;
  std::string moduleZipPath() const;

  SiteOptions options_;
  SampleBuild build_;
  std::string manifest_;
  std::string manifestHash_;
  std::size_t corruptIndex_ = 0;       // with `corrupt`: the damaged file
  std::uint64_t corruptZipOffset_ = 0;  // and its first data byte in the zip
  std::filesystem::path zipPath_;
  std::uint64_t zipSize_ = 0;
  std::string zipSha256_;
  std::map<std::string, std::string> engineFiles_, moduleFiles_;
  std::string engineZip_, moduleZip_;
};

}  // namespace orvo::demo
