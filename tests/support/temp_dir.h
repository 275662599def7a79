// A directory under the system's temporary directory, removed with its
// contents when the object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvod::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories, with `mode`.
void writeFile(const std::filesystem::path& path, std::string_view content, int mode = 0644);
std::string readFile(const std::filesystem::path& path);

}  // namespace orvod::test
