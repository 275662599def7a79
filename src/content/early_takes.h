// An update's head start on its write-out: while the changed files download
// and the new version's rows are stored, a thread of its own takes the files
// the new version shares with an older complete tree (content/tree_reuse.h)
// into a tree beside the target, "<target>.early". The write-out then
// deletes the target as always, renames the early tree into its place and
// counts the files found there as taken, in their turn among the rows; what
// the thread had not reached is taken or written then, as without it, from
// the same older tree and with the rows read of it already.
//
// The early tree is only ever written by the process installing the version
// (its id is new), and a tree left by a process that ended belongs to no
// version's name, so the first opening of the database removes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "content/older_tree.h"

namespace orvod {

class OperationControl;
class Trash;

class EarlyTakes {
 public:
  // A file the new version names with the content row it shares with the
  // older tree at the same path: that tree's row (see OlderTree::row()).
  struct Shared {
    std::size_t olderRow = 0;
    std::int64_t contentId = 0;
  };

  // Starts taking `files` (in path order, of clean relative paths) from the
  // tree of `older` for version `versionId`, whose tree goes to `target`,
  // the last path first (the write-out starts from the first). The
  // thread stops at a cancel and waits while the operation is paused. An
  // early tree not adopted is discarded through `trash` (or deleted here).
  EarlyTakes(OperationControl& ops, std::int64_t versionId, std::filesystem::path target,
             OlderTree older, std::vector<Shared> files, Trash* trash);
  ~EarlyTakes();
  EarlyTakes(const EarlyTakes&) = delete;
  EarlyTakes& operator=(const EarlyTakes&) = delete;

  std::int64_t versionId() const { return versionId_; }
  const std::filesystem::path& target() const { return target_; }
  std::int64_t sourceVersion() const { return sourceVersion_; }

  // Waits until the thread has looked at every file, or stopped.
  void wait();
  // Stops the thread and renames the early tree to the target, which must
  // be gone: the older tree's rows whose files were taken into it (last
  // path first). Nothing when there is no early tree or the rename fails
  // (the early tree is then discarded).
  std::optional<std::vector<std::size_t>> adopt();

  // Once adopted: the tree the files were taken from, with its rows, for
  // the write-out to take the rest from (its counts include the files taken
  // early).
  OlderTree& older() { return older_; }

  static std::filesystem::path earlyDirOf(const std::filesystem::path& target);

 private:
  void run(OperationControl& ops);
  void stop();

  const std::int64_t versionId_;
  const std::filesystem::path target_;
  const std::filesystem::path early_;
  const std::int64_t sourceVersion_;
  OlderTree older_;
  const std::vector<Shared> files_;
  Trash* const trash_;
  std::atomic<bool> stopping_{false};
  // Written by the thread alone, read once it has ended.
  bool made_ = false;
  std::vector<std::size_t> placed_;
  bool adopted_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

// The early takes of the install under way, handed from the install to the
// write-out of its version. Thread-safe.
class EarlyTakesSlot {
 public:
  // Holds `early`, in place of (and discarding) whatever was held.
  void put(std::unique_ptr<EarlyTakes> early);
  // What is held for `versionId` and `target`, if anything; whatever else
  // is held is discarded.
  std::unique_ptr<EarlyTakes> take(std::int64_t versionId, const std::filesystem::path& target);
  // Discards what is held.
  void clear();

  // Clears the slot when it goes: for the end of the operation that filled
  // it, whichever way it ends.
  class Scope {
   public:
    explicit Scope(EarlyTakesSlot& slot) : slot_(slot) {}
    ~Scope() { slot_.clear(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    EarlyTakesSlot& slot_;
  };

 private:
  std::mutex mu_;
  std::unique_ptr<EarlyTakes> held_;
};

}  // namespace orvod
