// Writes files under one directory on a worker thread, so that reading the
// next file out of the database overlaps writing the previous one to disk.
//
// Files are written in the order given, each created or truncated with mode
// 0644 after its parent directories (0755). The first failure stops the
// worker: nothing after it is written, and the failure is given back by the
// next write() or by finish(). The queue holds at most `maxBytes` of data
// (always at least one file). Destroying the writer abandons what is still
// queued and waits for the file in progress.
//
// One calling task; `checkpoint` and `onWritten` run on the worker thread,
// except that placed() reports on the calling thread while the worker is idle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <mutex>
#include <string>
#include <thread>

#include "content/decode.h"
#include "core/error.h"

namespace orvod {

class FileWriter {
 public:
  // Given the number of files written so far.
  using OnWritten = std::function<void(std::int64_t)>;
  // Run before each file and between slices of a large one (the operation's
  // pause and cancel check); its failure stops the writer like a failed write.
  using Checkpoint = std::function<Error()>;

  FileWriter(std::string root, std::size_t maxBytes, Checkpoint checkpoint, OnWritten onWritten);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues `data` for the file at `rel` (a path already checked to stay under
  // the root), waiting while the queue is full.
  Error write(std::string rel, Bytes data);
  // Queues one slice of a file too large to hold; the slices of one file
  // come in order and with nothing between them: the first creates the file,
  // the last completes and counts it.
  Error writeSlice(std::string rel, Bytes data, bool first, bool last);
  // The same for bytes the caller keeps: returns once they are written (or
  // the writer has failed), so that `data` need only live for the call.
  Error writeAndWait(std::string rel, std::span<const std::uint8_t> data);
  // Counts the file at `rel` that the caller has already put in place (a
  // link or clone), in its turn among the queued files, so that the count
  // and its reports are the same as if it had been written.
  Error placed(std::string rel);
  // Waits for every queued file; the first failure, if any.
  Error finish();
  // Files written so far; final once finish() has returned.
  std::int64_t written() const;

 private:
  struct Pending {
    std::string rel;
    Bytes owned;
    std::span<const std::uint8_t> data;  // `owned`, or the caller's bytes
    bool placed = false;                 // already on disk: only counted
    bool first = true;                   // creates the file
    bool last = true;                    // completes and counts it
  };
  Error enqueue(Pending item, bool wait);
  void run();

  const std::string root_;
  const std::size_t maxBytes_;
  const Checkpoint checkpoint_;
  const OnWritten onWritten_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  std::size_t queuedBytes_ = 0;
  bool busy_ = false;  // the worker holds a file taken from the queue
  bool closing_ = false;
  bool abandon_ = false;
  Error failure_;
  std::int64_t written_ = 0;
  std::int64_t writtenByWorker_ = 0;  // the worker's own count, read without the lock

  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace orvod
