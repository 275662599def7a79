// A game server, the engine and module manifests and every archive they
// name, all served by one loopback HTTP server, plus the daemon's
// environment pointing at it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "content/content_stream.h"
#include "download/sha256.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/orvod_process.h"
#include "support/temp_dir.h"

namespace orvod::test {

inline constexpr std::uint64_t kMiB = 1 << 20;

// The size of the file at `p`, 0 when there is none.
inline std::uintmax_t sizeOr0(const std::filesystem::path& p) {
  // The error_code overload doesn't throw, so a missing file, or one whose size can't be read,
  // ends up as 0 below.
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// A request line for `method`, with the server address as its one argument
// when one is given.
inline nlohmann::json request(std::int64_t id, const std::string& method,
                              const std::string& address = "") {
  nlohmann::json r = {{"id", id}, {"method", method}};
  if (!address.empty()) r["args"] = {{"serverAddress", address}};
  return r;
}

// Writes `files` below work/src, packs them with the system's zip tool and returns the archive's
// bytes. Both src and out.zip are reused by the next call with the same `work`, so each archive
// gets its own directory. The paths go into the shell command in single quotes and must not
// contain one.
inline std::string zipOf(const std::filesystem::path& work,
                         const std::map<std::string, std::string>& files) {
  const auto src = work / "src";
  const auto zip = work / "out.zip";
  std::filesystem::remove_all(src);
  std::filesystem::create_directories(src);
  for (const auto& [rel, content] : files) writeFile(src / rel, content);
  // The cd makes entry names relative to src, such as "bin/game.dll". The rm matters because zip
  // adds to an existing archive, which would keep old entries.
  ChildProcess sh({"/bin/sh", "-c",
                   "cd '" + src.string() + "' && rm -f '" + zip.string() + "' && zip -qr '" +
                       zip.string() + "' ."});
  // Output is drained before the wait, so the child can't block on a full pipe.
  sh.closeStdin();
  (void)sh.readAllLines();
  (void)sh.wait();
  return readFile(zip);
}

// Hashing works on a file, so the bytes go through `scratch`, which is overwritten.
inline std::string sha256HexOf(const std::string& bytes, const std::filesystem::path& scratch) {
  writeFile(scratch, bytes);
  return sha256Hex(*sha256File(scratch));
}

class GameWorld {
 public:
  GameWorld() {
    content = {{"manifest.yml", "modules:\n  - Robust\n"},
               {"bin/game.dll", std::string(20000, 'g')},
               {"data/a.txt", "alpha"}};
    clientZip = zipOf(work.path() / "client", content);
    engineZip = zipOf(work.path() / "engine", {{"Zendro.Client.dll", "engine"}});
    moduleZip = zipOf(work.path() / "module", {{"Robust.dll", "robust"}});
    build = {{"download_url", srv.url("/client.zip")},
             {"hash", sha256HexOf(clientZip, work.path() / "scratch")},
             {"engine_version", "1.0"},
             {"version", "7"},
             {"fork_id", "fork"}};
    publishEngine("1.0");
    modules["Robust"]["versions"]["1.0"]["platforms"]["osx-arm64"] = {
        {"url", srv.url("/robust.zip")},
        {"sha256", sha256HexOf(moduleZip, work.path() / "scratch")}};

    srv.on("GET", "/info", [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      return ResponseSpec{.body = nlohmann::json{{"connect_address", "udp://127.0.0.1:1212"},
                                                 {"build", build}}
                                      .dump()};
    });
    srv.on("GET", "/client.zip", [this](const RecordedRequest& req) {
      std::lock_guard<std::mutex> lock(mu);
      if (clientZipStatus != 200) return ResponseSpec{.status = clientZipStatus};
      // clientZipServed leaves the hash in `build` alone, so other bytes here give the client a
      // digest mismatch.
      auto spec = serveBytes(req, clientZipServed.empty() ? clientZip : clientZipServed);
      if (trickle) {
        spec.fault = Fault::Trickle;
        // 64 KiB every 25 ms is 2.5 MiB/s, so a 10 MiB zip takes about 4 s.
        spec.trickleChunk = 64 * 1024;
        spec.trickleDelay = std::chrono::milliseconds(25);
      }
      return spec;
    });
    srv.on("GET", "/engine.zip", [this](const RecordedRequest& req) {
      std::lock_guard<std::mutex> lock(mu);
      return serveBytes(req, engineZip);
    });
    srv.on("GET", "/robust.zip", [this](const RecordedRequest& req) { return serveBytes(req, moduleZip); });
    srv.on("GET", "/engines.json", [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      return ResponseSpec{.body = engines.dump()};
    });
    srv.on("GET", "/modules.json", [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      return ResponseSpec{.body = modules.dump()};
    });
    srv.on("GET", "/manifest", [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      return ResponseSpec{.body = manifestText()};
    });
    // The request body is a row of little-endian 32-bit indices into `content` in path order, the
    // same order as the manifest's lines. With the initial content, 01 00 00 00 02 00 00 00 asks
    // for data/a.txt, then manifest.yml.
    srv.on("POST", "/download", [this](const RecordedRequest& req) {
      std::lock_guard<std::mutex> lock(mu);
      std::vector<std::pair<std::string, std::string>> files(content.begin(), content.end());
      std::string body;
      // Flags word 0: the records carry no compressed-size fields.
      putU32(body, 0);
      for (std::size_t off = 0; off + 4 <= req.body.size(); off += 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(req.body.data() + off);
        // p[3] is cast before the shift because a byte of 0x80 or more would otherwise reach the
        // sign bit of int.
        const std::uint32_t index = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        std::string data = files.at(index).second;
        // One flipped bit keeps the length, so "alpha" becomes "`lpha" and only the manifest's
        // hash tells. An empty file has no byte to change.
        if (corruptBlobs && !data.empty()) data[0] ^= 1;
        putRecord(body, data, Record::Raw);
      }
      return ResponseSpec{.body = body};
    });
  }

  // The server's handlers read the members below: stop it before they go.
  ~GameWorld() { srv.stop(); }
  // The handlers capture `this`, so the object must stay where it was built.
  GameWorld(const GameWorld&) = delete;
  GameWorld& operator=(const GameWorld&) = delete;

  // Must hold `mu`.
  std::string manifestText() const {
    std::string text = "Zendro Content Manifest 1\n";
    // The map's sorted order decides each file's index for /download.
    for (const auto& [path, data] : content) text += hashHexOf(data) + " " + path + "\n";
    return text;
  }

  // Every version points at the same engineZip. Takes `mu`, so it can't be called from inside
  // set().
  void publishEngine(const std::string& version) {
    std::lock_guard<std::mutex> lock(mu);
    engines[version]["platforms"]["osx-arm64"] = {
        {"url", srv.url("/engine.zip")},
        {"sha256", sha256HexOf(engineZip, work.path() / "scratch")},
        {"sig", "sig-" + version}};
  }
  void setBuild(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(mu);
    // Null removes the key, so /info lacks the field instead of holding a JSON null.
    if (value.is_null()) {
      build.erase(key);
    } else {
      build[key] = value;
    }
  }
  // The two URLs are set under separate locks; call it before the daemon asks for /info, or it may
  // see only the first.
  void useManifest() {
    setBuild("manifest_url", srv.url("/manifest"));
    setBuild("manifest_download_url", srv.url("/download"));
  }

  // Runs `change` under the server's lock.
  template <typename Fn>
  void set(Fn change) {
    // `mu` is not recursive: `change` may write members and call manifestText(), but not
    // setBuild(), useManifest() or publishEngine().
    std::lock_guard<std::mutex> lock(mu);
    change();
  }

  // Counts recorded requests with exactly this path, whatever their method, so repeats and resumed
  // downloads add up.
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& r : srv.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(srv.port()); }

  // The daemon's environment: manifests here, no proxies, no override, and
  // an info proxy that refuses connections.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {
        "ORVO_ENGINE_MANIFEST_URL=" + srv.url("/engines.json"),
        "ORVO_MODULES_MANIFEST_URL=" + srv.url("/modules.json"),
        "ORVO_INFO_PROXY_BASE=http://127.0.0.1:" + std::to_string(closedPort()) + "/",
        "ORVO_API_TOKEN", "ORVO_ENGINE_VERSION_OVERRIDE", "ORVO_ENGINE_VERSION_LATEST",
        "ORVO_SKIP_HASH", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
        "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  TempDir work;
  TestHttpServer srv;
  mutable std::mutex mu;
  // Later changes reach the manifest and /download, but not clientZip or its hash, which were made
  // in the constructor.
  std::map<std::string, std::string> content;
  std::string clientZip, engineZip, moduleZip;
  std::string clientZipServed;  // when set, served in place of the real zip
  // Any value but 200 makes /client.zip answer with that status and no archive.
  int clientZipStatus = 200;
  bool trickle = false;
  bool corruptBlobs = false;
  nlohmann::json build;
  nlohmann::json engines = nlohmann::json::object();
  nlohmann::json modules = nlohmann::json::object();
};

}  // namespace orvod::test
