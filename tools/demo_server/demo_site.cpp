/*
 * Generates a demo game build and serves it over HTTP in two forms: a manifest with a stream of
 * single files, and one zip. The constructor prepares the client zip on disk, the manifest, the
 * engine and module zips and the main hashes; mount then registers handlers that read this state
 * and build their URLs from the request. The handlers keep a pointer to the site, so it must
 * outlive their use by the server. In corrupt mode one byte is flipped while sending, so the
 * stored data and the published hashes stay intact and the client sees a mismatch.
 */
#include "demo_server/demo_site.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "demo_server/digest.h"
#include "demo_server/zip_writer.h"

namespace orvo::demo {
namespace {

using httpserve::BodyWriter;
using httpserve::Request;
using httpserve::Response;

constexpr std::size_t kChunk = 64 * 1024;

// Holds a body to `rate` bytes per second from its first byte on.
class Pacer {
 public:
  // The clock starts here, so a Pacer is created right before its body is sent; time spent idle
  // earlier would count as credit and allow a burst.
  explicit Pacer(std::uint64_t rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}

  // Sends data in pieces of at most kChunk and returns false as soon as the writer refuses one. A
  // rate of 0 means no limit.
  bool write(const BodyWriter& out, std::string_view data) {
    while (!data.empty()) {
      const auto piece = data.substr(0, kChunk);
      if (rate_ > 0) {
        // The due time is measured from the start, not from the previous piece, so late wakeups do
        // not add up. At 1048576 bytes per second the first 65536-byte piece is due after 62.5 ms,
        // the second after 125 ms.
        const double due = static_cast<double>(sent_ + piece.size()) / static_cast<double>(rate_);
        std::this_thread::sleep_until(start_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::duration<double>(due)));
      }
      if (!out(piece)) return false;
      sent_ += piece.size();
      data.remove_prefix(piece.size());
    }
    return true;
  }

 private:
  std::uint64_t rate_;
  std::chrono::steady_clock::time_point start_;
  // Counts across calls, so length prefixes and file data of one response share a single schedule.
  std::uint64_t sent_ = 0;
};

// Lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Echoes the host and port the client used, so the links in the answers lead back to this server
// by the same route.
std::string baseUrl(const Request& req) {
  return "http://" + req.header("Host").value_or("127.0.0.1");
}

Response jsonResponse(const std::string& body) {
  return httpserve::textResponse(200, body, "application/json");
}

// The callback refers to bytes without copying them, so the string must live as long as the
// response; the callers pass members of the site.
Response bytesResponse(const Request& req, const std::string& bytes) {
  return httpserve::rangedResponse(
      req, bytes.size(), [&bytes](std::uint64_t off, std::uint64_t len, const BodyWriter& out) {
        return out(std::string_view(bytes).substr(off, len));
      });
}

// Replaces any modules in the sample options with the one module that moduleManifest offers.
SampleOptions withModule(const SiteOptions& options) {
  SampleOptions sample = options.sample;
  sample.modules = {options.moduleName};
  return sample;
}

}  // namespace

// build_ is made from options_, so options_ must stay declared before build_ in the class.
DemoSite::DemoSite(SiteOptions options)
    : options_(std::move(options)), build_(withModule(options_)) {
  std::filesystem::create_directories(options_.workDir);
  zipPath_ = options_.workDir / "client.zip";
  std::FILE* file = std::fopen(zipPath_.c_str(), "wb");
  if (file == nullptr) {
    throw std::runtime_error("cannot write " + zipPath_.string() + ": " + std::strerror(errno));
  }
  Sha256Stream sha;
  bool writeFailed = false;
  // Hashing and writing share one callback, so the hash covers the same bytes in the same order as
  // the file. After a failed write further writes are skipped and the error is reported at the
  // end.
  ZipWriter zip([&](std::string_view bytes) {
    sha.update(bytes);
    writeFailed = writeFailed || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size();
  });
  manifest_ = "Zendro Content Manifest 1\n";
  const auto& files = build_.files();
  // The order of the manifest lines matters: a file's position here is the index that
  // contentStream accepts.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string data = build_.contents(i);
    manifest_ += blake2b256Hex(data) + " " + files[i].path + "\n";
    const std::uint64_t dataOffset = zip.add(files[i].path, data);
    // Offset 0 stands for "none picked yet". That works because a zip entry's data follows its
    // local header and so cannot start at 0. The file must not be empty, or there would be no byte
    // to flip.
    if (options_.corrupt && corruptZipOffset_ == 0 && files[i].contentSeed != 0 && !data.empty()) {
      corruptIndex_ = i;
      corruptZipOffset_ = dataOffset;
    }
  }
  // Finishing writes the zip's closing records through the callback, so it must come before fclose
  // and before the size and hash are taken.
  zip.finish();
  // fclose stands first so that it runs even after a failed write; it also flushes buffered data,
  // so its own failure counts.
  writeFailed = std::fclose(file) != 0 || writeFailed;
  if (writeFailed) throw std::runtime_error("cannot write " + zipPath_.string());
  zipSize_ = zip.size();
  zipSha256_ = sha.finishHex();
  manifestHash_ = blake2b256Hex(manifest_);

  engineFiles_ = {
      {"Zendro.Client.dll", "orvo demo engine " + options_.engineVersion + "\n"},
      {"Zendro.Client.app/Contents/MacOS/Zendro.Client", "#!/bin/sh\necho orvo demo client\n"},
      {"Resources/engine.txt", "engine resources of the demo build\n"},
  };
  std::vector<ZipEntry> entries;
  for (const auto& [name, data] : engineFiles_) {
    // The program inside the app bundle needs the execute bits; the other entries are plain data.
    entries.push_back({name, data, name.find("MacOS/") != std::string::npos ? 0755u : 0644u});
  }
  engineZip_ = zipInMemory(entries);
  moduleFiles_ = {{options_.moduleName + ".dll", "orvo demo module " + options_.moduleVersion + "\n"}};
  entries.clear();
  for (const auto& [name, data] : moduleFiles_) entries.push_back({name, data, 0644});
  moduleZip_ = zipInMemory(entries);
}

DemoSite::~DemoSite() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove(zipPath_, ec);
}

// Both mount and engineManifest take the path from here, so the advertised link and the route
// agree.
std::string DemoSite::engineZipPath() const { return "/engine-" + options_.engineVersion + ".zip"; }

std::string DemoSite::moduleZipPath() const {
  return "/module-" + options_.moduleName + "-" + options_.moduleVersion + ".zip";
}

void DemoSite::mount(httpserve::Server& server) {
  server.route("GET", "/", [](const Request&) {
    return httpserve::textResponse(
        200, "orvo demo game server\n  manifest build: /manifest\n  zip build: /zip\n");
  });
  // The bare address answers like the manifest form.
  server.route("GET", "/info", [this](const Request& r) { return info(r, true); });
  server.route("GET", "/manifest/info", [this](const Request& r) { return info(r, true); });
  server.route("GET", "/zip/info", [this](const Request& r) { return info(r, false); });
  server.route("GET", "/manifest.txt",
               [this](const Request&) { return httpserve::textResponse(200, manifest_); });
  server.route("POST", "/download", [this](const Request& r) { return contentStream(r); });
  server.route("GET", "/client.zip", [this](const Request& r) { return clientZip(r); });
  server.route("GET", "/engines.json",
               [this](const Request& r) { return jsonResponse(engineManifest(baseUrl(r))); });
  server.route("GET", "/modules.json",
               [this](const Request& r) { return jsonResponse(moduleManifest(baseUrl(r))); });
  server.route("GET", engineZipPath(),
               [this](const Request& r) { return bytesResponse(r, engineZip_); });
  server.route("GET", moduleZipPath(),
               [this](const Request& r) { return bytesResponse(r, moduleZip_); });
}

// Each form carries only its own links and hash, and that is how a client learns which download to
// use.
Response DemoSite::info(const Request& req, bool manifestForm) const {
  const std::string base = baseUrl(req);
  nlohmann::json build = {{"engine_version", options_.engineVersion},
                          {"version", "1"},
                          {"fork_id", "orvo-demo"}};
  if (manifestForm) {
    build["manifest_url"] = base + "/manifest.txt";
    build["manifest_download_url"] = base + "/download";
    build["manifest_hash"] = manifestHash_;
  } else {
    build["download_url"] = base + "/client.zip";
    build["hash"] = zipSha256_;
  }
  return jsonResponse(nlohmann::json{{"connect_address", "udp://127.0.0.1:1212"}, {"build", build}}
                          .dump());
}

// The request body is a list of 4-byte little-endian file indices. The answer is 4 bytes of flags,
// then for each index a 4-byte size and the contents, in the order asked, repeats included.
Response DemoSite::contentStream(const Request& req) const {
  if (req.header("X-Zendro-Download-Protocol").value_or("") != "1") {
    return httpserve::textResponse(400, "unsupported download protocol\n");
  }
  if (req.body.size() % 4 != 0) return httpserve::textResponse(400, "malformed request body\n");
  std::vector<std::size_t> indices;
  std::uint64_t length = 4;
  const auto& files = build_.files();
  for (std::size_t off = 0; off < req.body.size(); off += 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(req.body.data() + off);
    // The bytes 02 01 00 00 give 2 + 256 = 258. The top byte is widened before the shift, since
    // shifting it as an int could reach the sign bit.
    const std::size_t index = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24;
    if (index >= files.size()) return httpserve::textResponse(400, "no such file index\n");
    indices.push_back(index);
    // Must match what the stream writes below: files of 10 and 20 bytes give 4 + 14 + 24 = 42.
    length += 4 + files[index].size;
  }
  Response resp;
  resp.headers.emplace_back("Content-Type", "application/octet-stream");
  resp.streamLength = length;
  // The indices move into the callback, which therefore does not depend on the request.
  resp.stream = [this, indices = std::move(indices)](const BodyWriter& out) {
    Pacer pacer(options_.rate);
    if (!pacer.write(out, le32(0))) return false;  // flags: records uncompressed
    for (std::size_t index : indices) {
      std::string data = build_.contents(index);
      // Flipping one bit keeps the size, so the framing and the announced length still hold and
      // only the content hash differs.
      if (options_.corrupt && index == corruptIndex_) data[0] = static_cast<char>(data[0] ^ 1);
      if (!pacer.write(out, le32(static_cast<std::uint32_t>(data.size()))) ||
          !pacer.write(out, data)) {
        return false;
      }
    }
    return true;
  };
  return resp;
}

Response DemoSite::clientZip(const Request& req) const {
  return httpserve::rangedResponse(
      req, zipSize_, [this](std::uint64_t off, std::uint64_t len, const BodyWriter& out) {
        // Each call opens its own descriptor and reads at explicit offsets, so parallel downloads
        // do not disturb each other.
        const int fd = ::open(zipPath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        Pacer pacer(options_.rate);
        std::string buf(256 * 1024, '\0');
        bool ok = true;
        while (ok && len > 0) {
          const ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(len, buf.size()),
                                    static_cast<off_t>(off));
          // Reaching the end here means the file is shorter than zipSize_, so the transfer fails
          // instead of ending short.
          if (n <= 0) {
            ok = false;
            break;
          }
          const auto got = static_cast<std::uint64_t>(n);
          // The position is absolute in the zip, so any range that covers it gets the same damage.
          // With off 262144 and a full buffer, position 300000 is buf[37856].
          if (options_.corrupt && corruptZipOffset_ >= off && corruptZipOffset_ < off + got) {
            buf[corruptZipOffset_ - off] = static_cast<char>(buf[corruptZipOffset_ - off] ^ 1);
          }
          ok = pacer.write(out, std::string_view(buf.data(), got));
          off += got;
          len -= got;
        }
        ::close(fd);
        return ok;
      });
}

// The hash is taken from the very bytes that the engine route serves, and the version is the key
// under which a client finds the record.
std::string DemoSite::engineManifest(const std::string& base) const {
  nlohmann::json record = {{"url", base + engineZipPath()},
                           {"sha256", sha256Hex(engineZip_)},
                           {"sig", "orvo-demo-signature-" + options_.engineVersion}};
  nlohmann::json manifest;
  manifest[options_.engineVersion] = {{"insecure", false},
                                      {"date", "2024-01-01T00:00:00Z"},
                                      {"platforms", {{"osx-arm64", record}}}};
  return manifest.dump();
}

std::string DemoSite::moduleManifest(const std::string& base) const {
  nlohmann::json record = {{"url", base + moduleZipPath()}, {"sha256", sha256Hex(moduleZip_)}};
  nlohmann::json manifest;
  // Indexing creates the missing levels on the way: module name, "versions", then the version.
  manifest[options_.moduleName]["versions"][options_.moduleVersion] = {
      {"platforms", {{"osx-arm64", record}}}};
  return manifest.dump();
}

}  // namespace orvo::demo
