// A generated client build: a few thousand files of chosen total size under
// plausible game folders, a "manifest.yml" naming the module the build needs,
// and a few files with identical bytes. Every byte follows from the seed, so
// the same options always give the same build, and a file's bytes are made
// when asked for instead of being held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::demo {

struct SampleOptions {
  std::uint64_t seed = 1;
  std::size_t files = 3000;
  std::uint64_t bytes = 300ull << 20;
  std::vector<std::string> modules;  // listed in "manifest.yml"
};

struct SampleFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t contentSeed = 0;  // equal seeds and sizes: equal bytes
  bool text = false;
};

class SampleBuild {
 public:
  explicit SampleBuild(const SampleOptions& options);

  // Sorted by path, byte by byte.
  const std::vector<SampleFile>& files() const { return files_; }
  std::uint64_t totalBytes() const { return totalBytes_; }
  std::string contents(std::size_t index) const;

 private:
  std::vector<SampleFile> files_;
  std::string manifestYaml_;
  std::uint64_t totalBytes_ = 0;
};

}  // namespace orvo::demo
