// Trees deleted off the caller's thread. discard() moves a tree into the
// trash directory (one rename, so it is gone from its place at once) and a
// worker thread deletes it there: a caller that must answer soon, such as a
// cancelled unpack, does not wait for thousands of unlinks.
//
// Each process moves its trees into a subdirectory of its own, which it
// keeps locked (flock) for its life. What a process left behind (it ended
// mid-deletion) sweep() deletes: a subdirectory nobody holds locked. Daemons
// sharing one base directory thus never delete each other's trees.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sys/posix_file.h"

namespace orvod {

class Trash {
 public:
  // `dir`: the trash directory (ours, created at the first discard).
  // Nothing is done on disk here.
  explicit Trash(std::filesystem::path dir);
  // Lets the deletion under way finish; what is still queued stays for the
  // next process's sweep.
  ~Trash();
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;

  // Moves `tree` (a directory, a file or a link, which goes itself, never
  // its target) away and queues its deletion. Nothing there: nothing to do.
  // Where it cannot be moved (another file system, no trash directory), it
  // is deleted here. Failures are logged and ignored. Thread-safe.
  void discard(const std::filesystem::path& tree);

  // Queues, at its first call, the deletion of what earlier processes left
  // in the trash directory; later calls do nothing. Thread-safe.
  void sweep();

  // Waits until every queued deletion is done (for tests).
  void drain();

 private:
  // The own subdirectory, made and locked at the first call; empty when it
  // cannot be. Called with mu_ held.
  const std::filesystem::path& ownDir();
  void enqueue(std::filesystem::path path, UniqueFd lock);
  void run();

  const std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Item {
    std::filesystem::path path;
    UniqueFd lock;  // held for a swept subdirectory until it is deleted
  };
  std::deque<Item> queue_;
  bool busy_ = false;
  bool stop_ = false;
  bool swept_ = false;
  std::filesystem::path own_;
  UniqueFd ownLock_;
  std::uint64_t moved_ = 0;
  std::thread worker_;
};

}  // namespace orvod
