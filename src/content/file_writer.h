// Writes files under one directory on a worker thread, so that reading the
// next file out of the database overlaps writing the previous one to disk.
//
// Files are written in the order given (save those handed to writeBeside()
// and writeBesideInSlices()), each created or truncated with mode 0644 after
// its parent directories (0755). The first failure stops the worker: nothing
// after it is written, and the failure is given back by the next write() or
// by finish(). The queue holds at most `maxBytes` of data (always at least
// one file).
// Destroying the writer abandons what is still queued and waits for the file
// in progress.
//
// One calling task; `checkpoint`, `onWritten` and the taker run on the worker
// thread, and also on the calling thread inside every call that may wait for
// room (see writeBesideInSlices()) and in take(), writeBeside() and drain().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "content/decode.h"
#include "core/error.h"
#include "sys/posix_file.h"

namespace orvod {

class ExtractTree;

class FileWriter {
 public:
  // Given the number of files written so far.
  using OnWritten = std::function<void(std::int64_t)>;
  // Run before each file and between slices of a large one (the operation's
  // pause and cancel check); its failure stops the writer like a failed write.
  using Checkpoint = std::function<Error()>;
  // Puts the file at `rel` (new in `tree`), queued by take() with `token`,
  // in place from elsewhere; false, with nothing left at `rel`, when it
  // cannot. `lane` is 0 on the worker and 1 on the calling thread (in take()
  // or drain()): the two calls may run at once, each with its own `tree`.
  using Taker = std::function<bool(ExtractTree& tree, const std::string& rel, std::int64_t size,
                                   std::int64_t token, int lane)>;

  FileWriter(std::string root, std::size_t maxBytes, Checkpoint checkpoint, OnWritten onWritten,
             Taker taker = nullptr);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues `data` for the file at `rel` (a path already checked to stay under
  // the root), waiting while the queue is full.
  Error write(std::string rel, Bytes data);
  // The same for a path that nothing queued concerns (no write, take or
  // removal of it waits): while the queue is full, the calling thread writes
  // the file itself, beside the worker, instead of waiting for room.
  Error writeBeside(std::string rel, Bytes data);
  // Queues one slice of a file too large to hold; the slices of one file
  // come in order and with nothing between them: the first creates the file,
  // the last completes and counts it.
  Error writeSlice(std::string rel, Bytes data, bool first, bool last);
  // Reads `into.size()` bytes at `offset` of a file written in slices.
  using SliceReader = std::function<Error(std::uint64_t offset, std::span<std::uint8_t> into)>;
  // Hands over a file of `size` bytes (more than zero) that the calling
  // thread writes itself, beside the worker, a slice at a time read through
  // `read`: whenever a later call would wait for room in the queue, and what
  // is left of it in completeBeside(), drain() and finish(). So both threads
  // write while a large file goes through. Nothing queued may concern `rel`
  // before, nor after until the file is complete. One such file at a time
  // (see writingBeside()).
  void writeBesideInSlices(std::string rel, std::uint64_t size, SliceReader read);
  // Whether a file handed to writeBesideInSlices() is still incomplete.
  bool writingBeside() const { return beside_.has_value(); }
  // Writes what is left of that file, if anything.
  Error completeBeside();
  // The same for bytes the caller keeps: returns once they are written (or
  // the writer has failed), so that `data` need only live for the call.
  Error writeAndWait(std::string rel, std::span<const std::uint8_t> data);
  // Queues the file at `rel` to be taken from elsewhere (a link or clone)
  // by the taker given at construction, on the worker and in its turn among
  // the queued files, so that taking overlaps the caller's reading and the
  // count and its reports are the same as if it had been written. When the
  // worker is far behind, the file is taken at once on the calling thread
  // instead (lane 1), beside the worker; so nothing may have been queued for
  // `rel` before. A file the taker declines is left out, uncounted, and
  // listed by drain().
  Error take(std::string rel, std::int64_t size, std::int64_t token);
  // Queues the removal of whatever is at `rel` (a taken file about to be
  // written over: writing would go through a link into its source).
  Error remove(std::string rel);
  // A file the taker declined, with the token it was queued with.
  struct Declined {
    std::string rel;
    std::int64_t token = 0;
  };
  // Waits for every queued file, then hands over the files declined so far;
  // the writer takes more work afterwards. While it waits, the calling thread
  // takes queued files too, from the back while the worker goes from the
  // front, once no removal is queued: every path is taken at most once, and
  // written again only after its removal, so the two never work on one path.
  Result<std::vector<Declined>> drain();
  // Waits for every queued file; the first failure, if any.
  Error finish();
  // Files written so far; final once finish() has returned.
  std::int64_t written() const;

 private:
  enum class Kind { Data, Take, Remove };
  struct Pending {
    std::string rel;
    Bytes owned;
    std::span<const std::uint8_t> data;  // `owned`, or the caller's bytes
    Kind kind = Kind::Data;
    bool first = true;                   // creates the file
    bool last = true;                    // completes and counts it
    std::int64_t size = 0;               // of a file to take
    std::int64_t token = 0;
  };
  Error enqueue(Pending item, bool wait);
  void run();
  // Runs `work` on the calling thread, beside the worker, after the
  // checkpoint, with the lock let go meanwhile; called and returning with
  // `lock` held. The checkpoint's failure, or the work's outcome.
  Error runBeside(std::unique_lock<std::mutex>& lock,
                  const std::function<Error(ExtractTree&)>& work);
  // Takes the files of `batch` on the calling thread, beside the worker;
  // called and returning with `lock` held.
  void takeHere(std::unique_lock<std::mutex>& lock, std::vector<Pending>& batch);
  // Writes the next slice of the file handed to writeBesideInSlices();
  // called and returning with `lock` held. The writer's failure, if any.
  Error stepBeside(std::unique_lock<std::mutex>& lock);
  // With the lock held: whether a file may be queued now (always while the
  // worker has nothing, and once it has stopped, for its failure to show).
  bool hasRoom() const;
  // With the lock held: the end of the run of files to take nearest the
  // back of the queue, past any files to write after it (the worker gets to
  // those in its turn); the queue's beginning when there is none.
  std::deque<Pending>::iterator lastTakes();
  // With the lock held: the outcome of `item`, done by either thread.
  void settle(Pending& item, const Error& err, bool counts);

  const std::string root_;
  const std::size_t maxBytes_;
  const Checkpoint checkpoint_;
  const OnWritten onWritten_;
  const Taker taker_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  std::size_t queuedBytes_ = 0;
  bool busy_ = false;     // the worker holds a file taken from the queue
  bool helping_ = false;  // so does the thread in drain()
  std::size_t queuedRemoves_ = 0;
  std::size_t queuedTakes_ = 0;
  bool closing_ = false;
  bool abandon_ = false;
  Error failure_;
  std::int64_t written_ = 0;
  std::vector<Declined> declined_;
  std::unique_ptr<ExtractTree> callerTree_;  // the calling thread's, for its takes

  // The file the calling thread writes in slices (only it touches this).
  struct BesideFile {
    std::string rel;
    std::uint64_t size = 0;
    std::uint64_t done = 0;
    SliceReader read;
    Bytes slice;
    std::optional<UniqueFd> fd;
  };
  std::optional<BesideFile> beside_;

  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace orvod
