/*
 * Gives a library directory the exact file names the engine loads, working from the versioned
 * dylibs an extraction left there. Each step returns at once when the wanted name is already a
 * non-empty file; otherwise it picks a source by name from the directory listing. OpenAL is copied
 * and its errors reach the caller, while libsodium and zstd become links whose failures stay
 * inside this code.
 */
#include "platform/library_links.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/lib_files.h"
#include "sys/dir_list.h"
#include "sys/posix_file.h"

namespace orvod::platform {
namespace {

namespace fs = std::filesystem;

bool isVersionedName(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.ends_with(".dylib");
}

// Replaces `dir/linkName` by a relative link to `target` (a name in `dir`).
Error replaceWithSymlink(const fs::path& dir, std::string_view linkName, std::string_view target) {
  // The old name has to go first, because symlink fails on an existing path, even an empty file.
  // The result of unlink is not needed: a missing name is fine, and one that could not be removed
  // makes symlink fail.
  const fs::path link = dir / linkName;
  ::unlink(link.c_str());
  if (::symlink(std::string(target).c_str(), link.c_str()) != 0) {
    return errnoError("symlink", link.native(), errno);
  }
  return {};
}

}  // namespace

Error ensureOpenALLibrary(const fs::path& extraDir) {
  constexpr std::string_view kWanted = "libopenal.1.dylib";
  if (hasFile(extraDir, kWanted)) return {};
  auto entries = listDir(extraDir);
  if (!entries.ok()) return entries.error();
  std::optional<std::string> chosen;
  for (const auto& entry : *entries) {
    // The size test also passes over an empty "libopenal.1.dylib", which matches the preferred
    // prefix and would otherwise be chosen as its own source.
    if (!isVersionedName(entry.name, "libopenal") || entry.ownSize <= 0) continue;
    if (entry.name.starts_with("libopenal.1.")) {
      chosen = entry.name;
      break;
    }
    if (!chosen) chosen = entry.name;
  }
  if (!chosen) return Error(ErrorKind::NotFound, "libopenal dylib not found after extract");
  return copyFile(extraDir / *chosen, extraDir / kWanted);
}

void ensureLibsodiumSymlink(const fs::path& dir) {
  constexpr std::string_view kWanted = "libsodium.dylib";
  if (hasFile(dir, kWanted)) return;
  auto entries = listDir(dir);
  if (!entries.ok()) return;
  for (const auto& entry : *entries) {
    // "libsodium.dylib" fits the prefix and suffix itself; without the name test the link could
    // point to itself.
    if (entry.isDir || entry.name == kWanted || !isVersionedName(entry.name, "libsodium.")) {
      continue;
    }
    if (Error e = replaceWithSymlink(dir, kWanted, entry.name); !e.ok()) {
      logf("failed to create libsodium.dylib symlink: {}", e.message());
    }
    return;
  }
}

void ensureZstdSymlink(const fs::path& dir) {
  constexpr std::string_view kWanted = "zstd.dylib";
  if (hasFile(dir, kWanted)) return;
  // The listing may add these two names again, which does no harm: the loop below stops at the
  // first one present.
  std::vector<std::string> candidates = {"libzstd.dylib", "libzstd.1.dylib"};
  if (auto entries = listDir(dir); entries.ok()) {
    for (const auto& entry : *entries) {
      if (!entry.isDir && isVersionedName(entry.name, "libzstd.")) candidates.push_back(entry.name);
    }
  }
  for (const auto& target : candidates) {
    if (!hasFile(dir, target)) continue;
    Error linkErr = replaceWithSymlink(dir, kWanted, target);
    if (linkErr.ok()) return;
    if (Error copyErr = copyFile(dir / target, dir / kWanted); !copyErr.ok()) {
      logf("failed to create zstd.dylib: symlink={} copy={}", linkErr.message(), copyErr.message());
    }
    return;
  }
}

}  // namespace orvod::platform
