// The names of the progress stages, as the front end receives them in
// "progress" lines. Every emitter takes its name from here.
#pragma once

namespace orvod::stage {

// Fixes the text of each progress stage in one place. An emitter puts one of these constants into
// ProgressPayload::stage, as OperationControl::cancel does with kCancelled. The strings themselves
// are what the front end receives, so changing a value changes the protocol, while renaming a
// constant affects only the C++ code.
inline constexpr const char* kFetchingManifest = "fetching-manifest";
inline constexpr const char* kDownloadingContent = "downloading-content";
inline constexpr const char* kVerifying = "verifying";
inline constexpr const char* kIngesting = "ingesting";
inline constexpr const char* kProcessingContent = "processing-content";
inline constexpr const char* kInstallingContent = "installing-content";
inline constexpr const char* kExtractingContent = "extracting-content";
// Engine, modules, runtime and deps each have a downloading and an extracting stage, so a new
// component of this sort needs both names.
inline constexpr const char* kDownloadingEngine = "downloading-engine";
inline constexpr const char* kExtractingEngine = "extracting-engine";
inline constexpr const char* kDownloadingModules = "downloading-modules";
inline constexpr const char* kExtractingModules = "extracting-modules";
inline constexpr const char* kDownloadingRuntime = "downloading-runtime";
inline constexpr const char* kExtractingRuntime = "extracting-runtime";
inline constexpr const char* kDownloadingDeps = "downloading-deps";
inline constexpr const char* kExtractingDeps = "extracting-deps";
inline constexpr const char* kLaunching = "launching";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kGameExited = "game-exited";
inline constexpr const char* kCancelled = "cancelled";

}  // namespace orvod::stage
