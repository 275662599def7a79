/*
 * Finds the .NET host for a client dll, installing a private runtime when the engine directory
 * lacks it. The client's runtimeconfig.json yields a version, isSafeVersion vets it, and that
 * version then picks both the directory and the download URL. ensureDotnetRuntime returns early
 * when the host is present; otherwise it downloads, unpacks and looks for the host again.
 * resolveDotnetRuntime adds the PATH fallback, while findDotnetRoot only looks at what is already
 * on disk. The calls share no state but the files under "dotnet".
 */
#include "platform/dotnet_runtime.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json_read.h"
#include "core/log.h"
#include "core/operation.h"
#include "core/stages.h"
#include "download/file_download.h"
#include "download/space_check.h"
#include "download/targz_extract.h"
#include "download/zip_extract.h"
#include "platform/service_urls.h"
#include "sys/dir_list.h"
#include "sys/own_files.h"
#include "sys/posix_file.h"
#include "sys/search_path.h"

namespace orvod::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFramework = "Microsoft.NETCore.App";
constexpr std::string_view kArchiveExt = "tar.gz";

// Reads until read returns 0. A call interrupted by a signal is repeated; any other error drops
// the bytes collected so far.
Result<std::string> readWholeFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open", path.native(), errno);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path.native(), errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// stat follows links, so a dangling link counts as missing, as does a path that cannot be
// examined.
bool pathExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The version comes from the client's files, which come from the game
// server: it names a directory and a URL path, so it must stay one plain
// path element.
bool isSafeVersion(std::string_view version) {
  if (version.empty() || version == "." || version == "..") return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// An empty result covers a null entry, another framework's name and a missing version alike, so
// callers need just one test to move on.
std::string usableVersion(const nlohmann::json* entry) {
  if (entry == nullptr || stringMemberCI(*entry, "name") != kFramework) return {};
  return stringMemberCI(*entry, "version");
}

}  // namespace

fs::path runtimeConfigPath(const fs::path& dllPath) {
  std::string name = dllPath.filename().string();
  // The match is case-sensitive: "Client.dll" gives "Client.runtimeconfig.json", but "Client.DLL"
  // gives "Client.DLL.runtimeconfig.json".
  if (name.ends_with(".dll")) name.resize(name.size() - 4);
  return dllPath.parent_path() / (name + ".runtimeconfig.json");
}

Result<std::string> readRuntimeVersion(const fs::path& dllPath) {
  auto text = readWholeFile(runtimeConfigPath(dllPath));
  if (!text.ok()) return text.error();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorKind::Parse, jsonErrorText(e));
  }
  const nlohmann::json* options = findMemberCI(doc, "runtimeOptions");
  if (options != nullptr) {
    const nlohmann::json* frameworks = findMemberCI(*options, "frameworks");
    if (frameworks != nullptr && frameworks->is_array()) {
      for (const auto& entry : *frameworks) {
        if (std::string v = usableVersion(&entry); !v.empty()) return v;
      }
    }
    // Reached when the list is absent, is not an array or has no usable entry, so a single
    // "framework" object still counts then.
    if (std::string v = usableVersion(findMemberCI(*options, "framework")); !v.empty()) return v;
  }
  return Error(ErrorKind::NotFound, "Runtime framework version not found");
}

// Appending an absolute path would replace engineDir and ".." would climb out of "dotnet", so a
// version from the client must pass isSafeVersion first.
fs::path dotnetRuntimeRoot(const fs::path& engineDir, std::string_view version) {
  return engineDir / "dotnet" / version;
}

// For "8.0.1" the path after the base is
// "/dotnet/Runtime/8.0.1/dotnet-runtime-8.0.1-osx-arm64.tar.gz".
std::string dotnetRuntimeUrl(std::string_view version) {
  return fmt::format("{}/dotnet/Runtime/{}/dotnet-runtime-{}-{}.{}", dotnetBaseUrl(), version,
                     version, kDotnetPlatform, kArchiveExt);
}

Result<fs::path> ensureDotnetRuntime(OperationControl& ops, const fs::path& dllPath,
                                     const fs::path& engineDir) {
  auto version = readRuntimeVersion(dllPath);
  if (!version.ok()) return version.error();
  if (!isSafeVersion(*version)) {
    return Error(ErrorKind::Parse,
                 fmt::format("invalid runtime framework version: \"{}\"", *version));
  }
  const fs::path root = dotnetRuntimeRoot(engineDir, *version);
  const fs::path host = root / "dotnet";
  // The host's presence is the sole test for a finished install, which is why the failure paths
  // below must not leave a partly unpacked root behind.
  if (pathExists(host)) return host;

  ops.emit(
      ProgressPayload{.stage = stage::kDownloadingRuntime, .message = "Скачивание .NET Runtime"});
  // The root has to exist before the download, because the archive is written inside it.
  if (Error e = makeOwnDirs(engineDir, fs::path("dotnet") / *version, 0755); !e.ok()) return e;

  const fs::path archive =
      root / fmt::format("dotnet-runtime-{}-{}.{}", *version, kDotnetPlatform, kArchiveExt);
  auto onProgress = [&ops](std::int64_t downloaded, std::int64_t total) {
    ProgressPayload p{
        .stage = stage::kDownloadingRuntime, .downloaded = downloaded, .total = total};
    // Without a positive total no percentage is computed, which also avoids dividing by zero; 50
    // of 200 bytes gives 25.
    if (total > 0) p.percent = static_cast<int>(downloaded * 100 / total);
    ops.emit(p);
  };
  // The root holds nothing but this install's archive and what it unpacks:
  // a failure removes it whole, since the next attempt starts from scratch.
  std::error_code ec;
  if (Error e = downloadFileWithRetry(ops, dotnetRuntimeUrl(*version), archive, "", onProgress,
                                      stage::kDownloadingRuntime, archiveSpaceCheck(root));
      !e.ok()) {
    // Cleanup errors go into ec and are ignored, so the caller sees the download error and not a
    // failed removal.
    fs::remove_all(root, ec);
    return e.wrap(fmt::format("не удалось скачать .NET Runtime {}: ", *version));
  }

  ops.emit(
      ProgressPayload{.stage = stage::kExtractingRuntime, .message = "Распаковка .NET Runtime"});
  Error unpacked = archive.native().ends_with(".zip") ? extractZipArchive(archive, root)
                                                      : extractTarGz(archive, root);
  if (!unpacked.ok()) {
    fs::remove_all(root, ec);
    return unpacked;
  }
  fs::remove(archive, ec);

  // Unpacking can succeed on an archive that holds no "dotnet" at its top level, so the host is
  // checked before its path is handed out.
  if (!pathExists(host)) {
    return Error(ErrorKind::NotFound,
                 fmt::format("dotnet runtime not found after install: {}", host.native()));
  }
  return host;
}

Result<fs::path> resolveDotnetRuntime(OperationControl& ops, const fs::path& dllPath,
                                      const fs::path& engineDir) {
  auto bundled = ensureDotnetRuntime(ops, dllPath, engineDir);
  if (bundled.ok() && !bundled->empty()) return bundled;
  const Error cause = bundled.error();
  // The cause is kept from above because it is needed twice: in the log line when PATH has a host,
  // and as the returned error when it has none.
  if (auto system = lookPath("dotnet")) {
    logf("bundled dotnet unavailable ({}), using system dotnet: {}", cause.message(),
         system->native());
    return *system;
  }
  if (!cause.ok()) return cause.wrap("", " (установите .NET Runtime или нажмите «ОБНОВИТЬ»)");
  return Error(ErrorKind::NotFound, "dotnet runtime not available");
}

std::optional<fs::path> findDotnetRoot(const fs::path& engineDir) {
  const fs::path base = engineDir / "dotnet";
  auto entries = listDir(base);
  if (!entries.ok()) return std::nullopt;
  for (const auto& entry : *entries) {
    // A version directory without a host is passed over and the search goes on. Names compare as
    // text, so "10.0.0" comes before "8.0.1".
    if (entry.isDir && pathExists(base / entry.name / "dotnet")) return base / entry.name;
  }
  return std::nullopt;
}

}  // namespace orvod::platform
