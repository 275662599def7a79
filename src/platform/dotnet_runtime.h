// The .NET host that starts the game client: a private runtime of the exact
// version the client asks for, downloaded once per engine version into the
// engine directory, or else a "dotnet" found on PATH.
//
// Runs on the launching request's task; downloads honour the operation's
// pause and cancel. Nothing here is shared between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvod {
class OperationControl;
}

namespace orvod::platform {

inline constexpr std::string_view kDotnetPlatform = "osx-arm64";

// "<dir>/<name without a final .dll>.runtimeconfig.json".
std::filesystem::path runtimeConfigPath(const std::filesystem::path& dllPath);

// The "Microsoft.NETCore.App" version the client's runtime configuration asks
// for: the first such entry of "runtimeOptions"/"frameworks" with a non-empty
// version, else "runtimeOptions"/"framework". Read and parse errors are
// returned as they are; no usable entry fails with
// "Runtime framework version not found".
Result<std::string> readRuntimeVersion(const std::filesystem::path& dllPath);

// "<engineDir>/dotnet/<version>", the private runtime root.
std::filesystem::path dotnetRuntimeRoot(const std::filesystem::path& engineDir,
                                        std::string_view version);
// The runtime archive's URL on the download service (platform/endpoints.h).
std::string dotnetRuntimeUrl(std::string_view version);

// Makes sure the private runtime of the client's version exists and returns
// its host ("<root>/dotnet"). When the host is already there nothing else is
// done and nothing is emitted. Otherwise emits "downloading-runtime" (with
// byte progress) and "extracting-runtime", downloads the archive into the
// root with retries (after checking that it and its files fit on the disk),
// unpacks it there and deletes it. A failed download or unpacking removes
// the root again. A download failure is
// "не удалось скачать .NET Runtime <version>: <cause>" (an abort keeps its
// kind); a host still missing afterwards is
// "dotnet runtime not found after install: <host>".
Result<std::filesystem::path> ensureDotnetRuntime(OperationControl& ops,
                                                  const std::filesystem::path& dllPath,
                                                  const std::filesystem::path& engineDir);

// ensureDotnetRuntime, falling back to a "dotnet" on PATH after any failure
// of it (a cancelled download included), with a log line. Without one the
// cause is returned with the hint to install .NET or update.
Result<std::filesystem::path> resolveDotnetRuntime(OperationControl& ops,
                                                   const std::filesystem::path& dllPath,
                                                   const std::filesystem::path& engineDir);

// The first runtime root (in name order) under "<engineDir>/dotnet" that holds
// a "dotnet" host; nothing when there is none or the directory is unreadable.
std::optional<std::filesystem::path> findDotnetRoot(const std::filesystem::path& engineDir);

}  // namespace orvod::platform
