// Helpers shared by the fuzz targets: a scratch directory that lives for the
// whole run, and the check that an extraction wrote nothing outside its
// target directory.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace orvod::fuzz {

namespace fs = std::filesystem;

// A fresh directory under the temporary directory, removed at exit.
inline const fs::path& scratchDir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "orvod-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratchDir(), ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

inline void writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

// Empties `dir` (creating it when missing).
inline void resetDir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
}

// Aborts when the tree under `root` holds anything but `allowed` (names
// directly under `root`), or when any symbolic link exists in it: the
// extractors never create links, so one would show a write that escaped.
inline void expectOnly(const fs::path& root, const std::set<std::string>& allowed) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!allowed.count(entry.path().filename().string())) {
      std::fprintf(stderr, "extraction wrote outside its target: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) {
      std::fprintf(stderr, "extraction left a symbolic link: %s\n", entry.path().c_str());
      std::abort();
    }
  }
}

}  // namespace orvod::fuzz
