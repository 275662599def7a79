// Whole-file downloads without resume: one attempt (`downloadFile`, used for
// native-library bottles) and a wrapper that repeats it from scratch
// (`downloadFileWithRetry`, used for the .NET runtime archive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "download/space_check.h"

namespace orvod {

class OperationControl;

// Sent by downloadFile and by the native-library requests.
inline constexpr std::string_view kLauncherUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36 QuenzoLauncher/1.0";

inline constexpr int kFileDownloadAttempts = 5;

// Receives the bytes downloaded so far and the expected total (0: unknown).
using ByteProgressFn = std::function<void(std::int64_t downloaded, std::int64_t total)>;

// One GET of `url` into `path` (created or truncated). `token`, when not
// empty, is sent as a bearer token only to the registry's "/v2/" URLs
// (download/registry_settings.h). `onProgress` may be empty; it is called at
// most once a second and once at the end. A status outside 2xx fails with
// "download failed: <status> (<url>)". `check`, when set, is asked before
// the file is created (see BeforeWriteCheck). A failed attempt leaves what it
// wrote.
Error downloadFile(OperationControl& ops, std::string_view url, const std::filesystem::path& path,
                   std::string_view token, const ByteProgressFn& onProgress,
                   const BeforeWriteCheck& check = {});

// Up to five attempts of downloadFile, each starting from an empty file, with
// pauses of 1, 2, 3 and 4 s after retryable failures, or as long as a 429 or
// 503 answer's "Retry-After" asks (at most 60 s); the retry messages go to
// `ops.emit` with stage `stage` ("downloading-content" when empty).
Error downloadFileWithRetry(OperationControl& ops, std::string_view url,
                            const std::filesystem::path& path, std::string_view token,
                            const ByteProgressFn& onProgress, std::string_view stage,
                            const BeforeWriteCheck& check = {});

}  // namespace orvod
