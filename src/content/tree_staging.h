// Placing an update's unchanged files ahead of the write-out. While the
// changed files download and the new version's rows are stored, the files
// that the most recently used complete tree holds for the same path and
// content row (content/tree_reuse.h, with the same checks) are cloned or
// linked into a directory of their own beside the new tree,
// "<content-cache>/<id>.staging". The write-out then puts that directory in
// place of the tree it deletes, instead of an empty one, and counts the
// files found there as taken; everything else it writes as before. Nothing
// else ever reads a staging directory: one left by a process that died goes
// with the other entries of no version at the next first opening.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvod {

class DbSlot;
class OperationControl;
class Trash;

class TreeStaging {
 public:
  // `trash` takes a staging directory that is not used (may be null).
  explicit TreeStaging(Trash* trash = nullptr) : trash_(trash) {}
  // Stops the placing and discards a directory not moved into place.
  ~TreeStaging();
  TreeStaging(const TreeStaging&) = delete;
  TreeStaging& operator=(const TreeStaging&) = delete;

  // The new version's files, each once: its path (as the manifest names it)
  // and content row.
  using Files = std::vector<std::pair<std::string, std::int64_t>>;

  // Begins placing, on threads of its own, the files of `files` that an
  // older tree of `cacheRoot` can lend to version `versionId`. Placing stops
  // at once on a cancel. An earlier staging is discarded first. Nothing
  // happens when `cacheRoot` is empty or no older tree has its sizes file.
  void start(OperationControl& ops, const DbSlot& db, std::int64_t versionId,
             const std::filesystem::path& cacheRoot, Files files);

  // Waits until the placing has ended by itself (for tests).
  void waitForPlacing();

  // Stops the placing and discards what was placed (the install failed).
  void abandon();

  // Stops the placing. When what was placed is for `versionId` at
  // `targetDir` (which must not exist), moves it there and gives true;
  // holds() then tells which paths it brought. False otherwise, with the
  // staging directory discarded.
  bool moveTo(std::int64_t versionId, const std::filesystem::path& targetDir);

  // After moveTo() gave true: whether the file at `rel` came with it. Safe
  // on several threads.
  bool holds(const std::string& rel) const { return placed_.contains(rel); }
  const std::unordered_set<std::string>& placed() const { return placed_; }

 private:
  struct Candidate {
    std::string rel;
    std::int64_t size = 0;
    bool placed = false;
  };
  void run(OperationControl& ops, const DbSlot& db, Files files);
  void stop();
  void discard();

  Trash* const trash_;
  std::int64_t versionId_ = 0;
  std::filesystem::path cacheRoot_;
  std::filesystem::path dir_;  // the staging directory; empty when none
  std::vector<Candidate> candidates_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::unordered_set<std::string> placed_;
};

// "<cacheRoot>/<versionId>.staging".
std::filesystem::path stagingDirOf(const std::filesystem::path& cacheRoot,
                                   std::int64_t versionId);

}  // namespace orvod
