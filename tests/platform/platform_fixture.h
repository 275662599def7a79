// Shared set-up of the provisioning tests: the download fixture (operation,
// recorded events, a clock that passes the throttle, retry pauses never
// slept), a private PATH directory for stand-in programs ("sw_vers",
// "dotnet"), shell commands for making archives with GNU tar, and loopback
// servers standing in for the formula API, the container registry and the
// runtime download service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "download/download_fixture.h"
#include "download/registry_settings.h"
#include "download/sha256.h"
#include "platform/service_urls.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace orvod::test {

namespace fs = std::filesystem;

class PlatformTest : public DownloadTest {
 protected:
  PlatformTest() {
    fs::create_directories(binDir());
    // Only our stand-ins and the basic tools: no "dotnet" or "sw_vers" of the
    // machine can interfere.
    env.set("PATH", binDir().string() + ":/usr/bin:/bin");
    env.set(std::string(kRegistryBaseEnv), registry.url(""));
    env.set(std::string(platform::kBrewApiBaseEnv), api.url(""));
    env.set(std::string(platform::kDotnetBaseEnv), api.url(""));
    route(registry, "/token", [](const RecordedRequest&) {
      ResponseSpec s;
      s.body = std::string(R"({"token":")") + kToken + "\"}";
      return s;
    });
  }

  static constexpr const char* kToken = "tok-3c1f9a7e-never-logged";

  fs::path binDir() const { return dir / "bin"; }
  fs::path work() const { return dir / "work"; }

  // A stand-in "sw_vers" that prints `version`, or fails when empty.
  void fakeSwVers(const std::string& version) const {
    std::string body =
        version.empty() ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\necho '" + version + "'\n";
    writeFile(binDir() / "sw_vers", body, 0755);
  }

  // Runs `command` with sh inside work(); fails the test on a non-zero exit.
  void sh(const std::string& command) const {
    fs::create_directories(work());
    std::string full = "cd '" + work().string() + "' && (" + command + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
  }

  // A bottle as Homebrew lays it out: "<name>/1.0/lib/..." with real files
  // (`files`: name -> content) and links (`links`: name -> target), plus a
  // header and a stray dylib outside "lib" that the extraction must skip.
  fs::path makeBottle(const std::string& name, const std::map<std::string, std::string>& files,
                      const std::map<std::string, std::string>& links = {}) const {
    const fs::path root = work() / "src" / name;
    fs::remove_all(root);
    const fs::path lib = root / name / "1.0" / "lib";
    for (const auto& [file, content] : files) writeFile(lib / file, content);
    for (const auto& [link, target] : links) {
      fs::create_directories(lib);
      fs::create_symlink(target, lib / link);
    }
    writeFile(root / name / "1.0" / "include" / "x.h", "header");
    writeFile(root / name / "1.0" / "share" / "stray.dylib", "stray");
    const fs::path archive = work() / (name + "-bottle.tar.gz");
    sh("tar -czf '" + archive.string() + "' -C '" + root.string() + "' '" + name + "'");
    return archive;
  }

  static std::string sha256Of(const fs::path& p) {
    auto d = sha256File(p);
    return d.ok() ? sha256Hex(*d) : std::string();
  }

  // Publishes `archive` as the bottle of `name` under each key of `keys` on
  // the registry's "/v2/" path (or on `bottleServer` when given), with the
  // archive's digest unless `digest` is given.
  void publish(const std::string& name, const fs::path& archive,
               const std::vector<std::string>& keys, TestHttpServer* bottleServer = nullptr,
               std::string digest = "", bool withLength = true) {
    TestHttpServer& host = bottleServer ? *bottleServer : registry;
    const std::string data = readFile(archive);
    if (digest.empty()) digest = sha256Of(archive);
    std::string files;
    for (const auto& key : keys) {
      const std::string path =
          (bottleServer ? "/bottles/" : "/v2/homebrew/core/") + name + "/blobs/" + key;
      route(host, path, [data, withLength](const RecordedRequest&) {
        ResponseSpec s;
        s.body = data;
        s.omitContentLength = !withLength;
        return s;
      });
      if (!files.empty()) files += ",";
      files += "\"" + key + "\":{\"cellar\":\":any\",\"url\":\"" + host.url(path) +
               "\",\"sha256\":\"" + digest + "\"}";
    }
    serveFormula(name, R"({"name":")" + name + R"(","bottle":{"stable":{"rebuild":0,"files":{)" +
                           files + "}}}}");
  }

  void serveFormula(const std::string& name, const std::string& body) {
    route(api, "/api/formula/" + name + ".json", [body](const RecordedRequest&) {
      ResponseSpec s;
      s.body = body;
      return s;
    });
  }

  std::vector<ProgressPayload> eventsOf(const std::string& stage) const {
    std::vector<ProgressPayload> out;
    for (const auto& e : events()) {
      if (e.stage == stage) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> pathsRequested(const TestHttpServer& server) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }

  // Serves GET `path` on `server` with `handler`, replacing an earlier
  // handler of the same path (the servers themselves keep the first one).
  void route(TestHttpServer& server, const std::string& path, Handler handler) {
    const auto key = std::make_pair(&server, path);
    bool fresh = false;
    {
      std::lock_guard<std::mutex> lock(routesMu_);
      fresh = routes_.find(key) == routes_.end();
      routes_[key] = std::move(handler);
    }
    if (!fresh) return;
    server.on("GET", path, [this, key](const RecordedRequest& req) {
      Handler h;
      {
        std::lock_guard<std::mutex> lock(routesMu_);
        h = routes_[key];
      }
      return h(req);
    });
  }

 private:
  std::mutex routesMu_;
  std::map<std::pair<TestHttpServer*, std::string>, Handler> routes_;

 protected:
  TestHttpServer api;       // formula API and runtime download service
  TestHttpServer registry;  // container registry: tokens and "/v2/" blobs
  TestHttpServer other;     // another host serving bottles
};

}  // namespace orvod::test
