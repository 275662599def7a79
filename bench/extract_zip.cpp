// extractZipWithProgress against `unzip -o -q` on the same 200 MB archive of
// 2,000 files, made in a scratch directory at start. Prints the time ratio
// (goal: at most 1.2). Set ORVOD_BENCH_KEEP=1 to keep the scratch directory.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/operation.h"
#include "download/zip_extract.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 100 * 1024;  // 2,000 x 100 KiB = 200 MB
constexpr int kRounds = 3;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Mostly random bytes with a little repeated text, so the archive stays
// close to the data's 200 MB while every member is still deflated.
void makeTree(const fs::path& dir) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::vector<char> block(kFileSize);
  const std::string text = "engine module asset texture shader sound ";
  for (int i = 0; i < kFiles; ++i) {
    for (std::size_t j = 0; j < block.size(); ++j) {
      if ((j / 512) % 16 != 0) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        block[j] = static_cast<char>(state);
      } else {
        block[j] = text[j % text.size()];
      }
    }
    fs::path file = dir / ("d" + std::to_string(i % 40)) / ("file" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "orvod-bench-zip-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  std::printf("extract_zip: preparing %d files of %zu KiB in %s\n", kFiles, kFileSize / 1024,
              root.c_str());
  makeTree(root / "src");
  if (!run("cd '" + root.string() + "/src' && zip -q -r ../bench.zip .")) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }
  fs::remove_all(root / "src");
  const fs::path zip = root / "bench.zip";
  std::printf("extract_zip: archive %.1f MB\n", static_cast<double>(fs::file_size(zip)) / 1e6);

  orvod::OperationControl ops(nullptr, nullptr);
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate the two so page-cache and write-back effects hit both alike.
    fs::remove_all(root / "unzip");
    run("sync");
    Clock::time_point t0 = Clock::now();
    if (!run("unzip -o -q '" + zip.string() + "' -d '" + (root / "unzip").string() + "'")) {
      std::fprintf(stderr, "unzip failed\n");
      return 1;
    }
    theirs.push_back(seconds(Clock::now() - t0));

    fs::remove_all(root / "orvod");
    run("sync");
    t0 = Clock::now();
    orvod::Error err = orvod::extractZipWithProgress(ops, zip, root / "orvod", "extracting-engine");
    ours.push_back(seconds(Clock::now() - t0));
    if (!err.ok()) {
      std::fprintf(stderr, "extractZipWithProgress: %s\n", err.message().c_str());
      return 1;
    }
  }

  const double best = *std::min_element(ours.begin(), ours.end());
  const double base = *std::min_element(theirs.begin(), theirs.end());
  std::printf("extract_zip: extractZipWithProgress %.3f s, unzip -o -q %.3f s (best of %d)\n", best,
              base, kRounds);
  std::printf("extract_zip: time ratio %.2f (goal <= 1.20)\n", best / base);

  const char* keep = std::getenv("ORVOD_BENCH_KEEP");
  if (keep == nullptr || std::string(keep) != "1") fs::remove_all(root);
  return 0;
}
