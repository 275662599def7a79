/*
 * Plans a build from one seed, then makes each file's bytes on request. The constructor draws
 * sizes and folders from a single random stream and keeps just path, size and content seed;
 * contents() starts a fresh generator from that seed, so files can be read in any order and
 * repeatedly with the same result. Adding, removing or reordering draws changes the build that a
 * given seed yields.
 */
#include "demo_server/sample_build.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace orvo::demo {
namespace {

constexpr std::uint64_t kMinFileSize = 16;

// splitmix64: fast, and good enough to make bytes that do not compress.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, which a double holds exactly, and divides by 2^53, so the result is at
  // least 0 and below 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

struct Folder {
  const char* dir;
  const char* stem;
  const char* ext;
  bool text;
};

constexpr Folder kFolders[] = {
    {"Resources/Textures/Tiles", "tile", ".png", false},
    {"Resources/Textures/Mobs", "sprite", ".png", false},
    {"Resources/Audio/Effects", "effect", ".ogg", false},
    {"Resources/Audio/Music", "track", ".ogg", false},
    {"Resources/Maps", "map", ".yml", true},
    {"Resources/Prototypes", "entity", ".yml", true},
    {"Resources/Locale/en-US", "strings", ".ftl", true},
    {"Resources/Shaders", "shader", ".swsl", true},
    {"Assemblies", "Content.Part", ".dll", false},
};

}  // namespace

SampleBuild::SampleBuild(const SampleOptions& options) {
  Random rnd{options.seed};
  manifestYaml_ = "modules:\n";
  for (const auto& m : options.modules) manifestYaml_ += "  - " + m + "\n";
  if (options.modules.empty()) manifestYaml_ = "modules: []\n";

  const std::size_t count = std::max<std::size_t>(options.files, 1);
  // The content seed 0 marks this entry for contents(), which then returns the stored text instead
  // of generated bytes.
  files_.push_back({"manifest.yml", manifestYaml_.size(), 0, true});

  // Sizes spread over about three orders of magnitude, scaled to the total.
  std::vector<double> weights;
  double sum = 0;
  for (std::size_t i = 1; i < count; ++i) {
    // Weights run from 1 to about 1097 (e^7), so the sum is positive whenever the sizing loop
    // below divides by it.
    weights.push_back(std::exp(7.0 * rnd.unit()));
    sum += weights.back();
  }
  const std::uint64_t budget =
      options.bytes > manifestYaml_.size() ? options.bytes - manifestYaml_.size() : 0;
  for (std::size_t i = 1; i < count; ++i) {
    const Folder& f = kFolders[rnd.next() % std::size(kFolders)];
    SampleFile file;
    file.path = fmt::format("{}/{}{:05}{}", f.dir, f.stem, i, f.ext);
    // With a budget of 1000 and weights 1 and 3 the sizes are 250 and 750. Rounding down, the
    // minimum and the repeated files shift the real total, which is why it is summed again at the
    // end.
    file.size = std::max<std::uint64_t>(
        kMinFileSize, static_cast<std::uint64_t>(static_cast<double>(budget) * weights[i - 1] / sum));
    file.contentSeed = options.seed * 1000003ull + i;
    file.text = f.text;
    // Every 41st file repeats the bytes of the one before it.
    if (i % 41 == 0 && i > 1) {
      // The list is still unsorted here, so back() is file i - 1: file 41 copies file 40. The text
      // flag must be copied too, because it selects the generator.
      file.size = files_.back().size;
      file.contentSeed = files_.back().contentSeed;
      file.text = files_.back().text;
    }
    files_.push_back(std::move(file));
  }
  // Indexes passed to contents() refer to this sorted order. Upper case sorts before lower case,
  // so "manifest.yml" lands after the "Assemblies" and "Resources" files.
  std::sort(files_.begin(), files_.end(),
            [](const SampleFile& a, const SampleFile& b) { return a.path < b.path; });
  for (const auto& f : files_) totalBytes_ += f.size;
}

std::string SampleBuild::contents(std::size_t index) const {
  const SampleFile& f = files_.at(index);
  if (f.contentSeed == 0) return manifestYaml_;
  std::string out;
  out.resize(f.size);
  Random rnd{f.contentSeed};
  if (f.text) {
    static constexpr std::string_view kLetters = "etaoinshrdlucmfwypvbgkqjxz";
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto r = rnd.next();
      out[i] = r % 9 == 0 ? ' ' : r % 61 == 0 ? '\n' : kLetters[(r >> 8) % kLetters.size()];
    }
    return out;
  }
  std::size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    const auto r = rnd.next();
    // Shifting takes the low byte first whatever the machine's byte order, so the bytes are the
    // same on every platform.
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(r >> (8 * b));
  }
  // One more draw covers the last 0 to 7 bytes: a 20-byte file takes two full words and then 4
  // bytes from here.
  for (auto r = rnd.next(); i < out.size(); ++i, r >>= 8) out[i] = static_cast<char>(r);
  return out;
}

}  // namespace orvo::demo
