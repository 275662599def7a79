/*
 * Fills an engine bundle with the native libraries by way of a shared directory, so that a later
 * engine can be served without a download. One table drives both the presence test and the fetch
 * loop, which keeps the two in step on file names. Control runs from the check of Resources
 * through the stamp comparison, the fetch with its follow-up steps and the copies, to the stamp.
 * An error before the copy into the executable directory ends the run with the stamp unwritten.
 */
#include "platform/mac_libraries.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/log.h"
#include "core/operation.h"
#include "core/stages.h"
#include "core/strings.h"
#include "platform/brew_bottle.h"
#include "platform/dotnet_runtime.h"
#include "platform/lib_files.h"
#include "platform/library_links.h"
#include "platform/mac_version.h"
#include "sys/own_files.h"
#include "sys/posix_file.h"

namespace orvod::platform {
namespace {

namespace fs = std::filesystem;

enum class FollowUp { None, OpenAL, Libsodium, Zstd };

// `file` and `waitFor` differ for zstd alone: the fetch waits for "libzstd.dylib", and the
// follow-up then makes "zstd.dylib" from it.
struct Library {
  std::string_view file;     // what the engine needs
  std::string_view repo;     // the formula's repository path
  std::string_view waitFor;  // what the bottle fetch waits for
  FollowUp followUp;
};

// In the order they are fetched.
constexpr std::array<Library, 6> kLibraries = {{
    {"libfreetype.6.dylib", "homebrew/core/freetype", "libfreetype.6.dylib", FollowUp::None},
    {"libpng16.16.dylib", "homebrew/core/libpng", "libpng16.16.dylib", FollowUp::None},
    {"libSDL3.0.dylib", "homebrew/core/sdl3", "libSDL3.0.dylib", FollowUp::None},
    {"libopenal.1.dylib", "homebrew/core/openal-soft", "libopenal.1.dylib", FollowUp::OpenAL},
    {"libsodium.dylib", "homebrew/core/libsodium", "libsodium.dylib", FollowUp::Libsodium},
    {"zstd.dylib", "homebrew/core/zstd", "libzstd.dylib", FollowUp::Zstd},
}};

// Only the OpenAL step can return an error. A link step that failed shows up later, when
// hasMacLibraries finds the name missing in the shared directory.
Error runFollowUp(FollowUp step, const fs::path& extraDir) {
  switch (step) {
    case FollowUp::None:
      break;
    case FollowUp::OpenAL:
      return ensureOpenALLibrary(extraDir);
    case FollowUp::Libsodium:
      ensureLibsodiumSymlink(extraDir);
      break;
    case FollowUp::Zstd:
      ensureZstdSymlink(extraDir);
      break;
  }
  return {};
}

std::optional<std::string> readStamp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Best effort: when the file cannot be opened the function returns quietly, and the launch goes on
// without a new stamp.
void writeStamp(const fs::path& path, std::string_view key) {
  auto opened = openOwnFile(path, O_WRONLY | O_TRUNC, 0644);
  if (!opened.ok()) return;
  UniqueFd fd = std::move(*opened);
  (void)writeAll(fd.get(), key.data(), key.size(), path.native());
  (void)closeFile(fd, path.native());
  ::chmod(path.c_str(), 0644);
}

// A copy error is dropped here and does not stop the launch; Resources has been filled and checked
// before this is called.
void copyInto(const fs::path& extraDir, const fs::path& dir) {
  (void)copyDylibs(extraDir, dir);
  logf("copied mac libs to: {}", dir.native());
}

}  // namespace

fs::path extraLibDir(const fs::path& baseDir) { return baseDir / "runtime-libs"; }

fs::path engineResourcesDir(const fs::path& engineDir) {
  return engineDir / "Orvo Haven.app" / "Contents" / "Resources";
}

fs::path engineExecutableDir(const fs::path& engineDir) {
  return engineDir / "Orvo Haven.app" / "Contents" / "MacOS";
}

bool hasMacLibraries(const fs::path& dir) {
  for (const auto& lib : kLibraries) {
    if (!hasFile(dir, lib.file)) return false;
  }
  return true;
}

Result<fs::path> ensureMacLibraries(OperationControl& ops, const fs::path& baseDir,
                                    const fs::path& engineDir) {
  const fs::path resources = engineResourcesDir(engineDir);
  logf("ensureMacLibraries resources={}", resources.native());
  // Resources alone decides whether there is work; the executable directory and the .NET runtime
  // are not looked at.
  if (hasMacLibraries(resources)) return fs::path();

  const bool sonoma = isSonomaOrNewer();
  const std::string_view key = platformKey(sonoma);
  const fs::path extraDir = extraLibDir(baseDir);
  const fs::path stamp = extraDir / kBrewPlatformStamp;
  // Only a stamp that differs empties the directory: one reading "arm64_ventura" does so on macOS
  // 14, where the key is "arm64_sonoma". Without a stamp the files are kept and judged by
  // hasMacLibraries alone.
  if (auto previous = readStamp(stamp); previous && trimSpace(*previous) != key) {
    std::error_code ec;
    fs::remove_all(extraDir, ec);
  }

  if (!hasMacLibraries(extraDir)) {
    ops.emit(ProgressPayload{.stage = stage::kDownloadingDeps,
                             .message = "Скачивание системных библиотек"});
    if (Error e = makeOwnDirs(extraDir, {}, 0755); !e.ok()) return e;
    for (const auto& lib : kLibraries) {
      if (Error e = ensureBrewLib(ops, extraDir, lib.repo, lib.waitFor, sonoma); !e.ok()) return e;
      // The follow-up must come after its own bottle, since it looks for the extracted files in
      // the shared directory.
      if (Error e = runFollowUp(lib.followUp, extraDir); !e.ok()) return e;
    }
  }
  if (!hasMacLibraries(extraDir)) {
    return Error(ErrorKind::NotFound,
                 "freetype/libpng/sdl3/openal/libsodium/zstd not found after install");
  }

  if (Error e = copyDylibs(extraDir, resources); !e.ok()) return e;
  // copyDylibs passes over empty files without an error, so its success alone does not prove that
  // these names arrived.
  for (std::string_view needed : {"libopenal.1.dylib", "zstd.dylib"}) {
    if (!hasFile(resources, needed)) {
      return Error(ErrorKind::NotFound,
                   fmt::format("{} missing in resources: {}", needed, resources.native()));
    }
  }
  logf("copied mac libs to: {}", resources.native());
  copyInto(extraDir, engineExecutableDir(engineDir));
  if (auto root = findDotnetRoot(engineDir)) copyInto(extraDir, *root);

  writeStamp(stamp, key);
  return extraDir;
}

}  // namespace orvod::platform
