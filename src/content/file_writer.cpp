#include "content/file_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "download/extract_tree.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

// Bytes written between two checkpoints, so that a very large file does not
// hold up a cancel.
constexpr std::size_t kWriteSlice = 8u << 20;
// Slices of a file the calling thread writes beside the worker: small
// enough to let it queue the next rows soon, large enough to amortize a
// wake-up and a checkpoint.
constexpr std::size_t kBesideSlice = 2u << 20;

// Files to take queued before an idle worker is woken, and taken in one turn
// of either thread (one lock, one checkpoint and one wake-up for all): a
// file is quicker to take than the row that names it comes, and a wake-up
// per file, on both sides, would cost more than the file.
constexpr std::size_t kTakesPerWake = 32;
// Files queued from which the caller takes files itself rather than queue
// them, so that the queue stays small whatever the number of files.
constexpr std::size_t kQueuedBeforeHelping = 4096;

// Writes `data` in slices with the checkpoint between them.
Error writeChecked(int fd, std::span<const std::uint8_t> data, const std::string& full,
                   const FileWriter::Checkpoint& checkpoint) {
  for (std::size_t off = 0; off < data.size(); off += kWriteSlice) {
    if (off > 0 && checkpoint) {
      if (auto err = checkpoint(); !err.ok()) return err;
    }
    const std::size_t n = std::min(kWriteSlice, data.size() - off);
    if (auto err = writeAll(fd, data.data() + off, n, full); !err.ok()) return err;
  }
  return {};
}

// Creates (or truncates) the file at `rel` and writes `data` to it.
Error writeWhole(ExtractTree& tree, const std::string& rel, std::span<const std::uint8_t> data,
                 const FileWriter::Checkpoint& checkpoint) {
  auto fd = tree.createFile(rel, O_WRONLY, 0644);
  if (!fd.ok()) return fd.error();
  const std::string full = tree.fullPath(rel);
  if (auto err = writeChecked(fd->get(), data, full, checkpoint); !err.ok()) return err;
  return closeFile(*fd, full);
}

// Writes one part of the file at `rel`: the first creates (or truncates)
// it into `open`, the last closes it.
Error writePart(ExtractTree& tree, std::optional<UniqueFd>& open, const std::string& rel,
                std::span<const std::uint8_t> data, bool first, bool last,
                const FileWriter::Checkpoint& checkpoint) {
  const std::string full = tree.fullPath(rel);
  if (first) {
    auto fd = tree.createFile(rel, O_WRONLY, 0644);
    if (!fd.ok()) return fd.error();
    open.emplace(std::move(*fd));
  } else if (!open) {
    return Error::make("file slice without its beginning: " + full);
  }
  if (auto err = writeChecked(open->get(), data, full, checkpoint); !err.ok()) return err;
  if (!last) return {};
  Error err = closeFile(*open, full);
  open.reset();
  return err;
}

}  // namespace

FileWriter::FileWriter(std::string root, std::size_t maxBytes, Checkpoint checkpoint,
                       OnWritten onWritten, Taker taker)
    : root_(std::move(root)),
      maxBytes_(maxBytes),
      checkpoint_(std::move(checkpoint)),
      onWritten_(std::move(onWritten)),
      taker_(std::move(taker)),
      worker_([this] { run(); }) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    abandon_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void FileWriter::run() {
  ExtractTree tree(root_);
  // The file whose slices are coming in, between its first and last.
  std::optional<UniqueFd> open;
  std::vector<Pending> batch;
  std::vector<char> taken;
  for (;;) {
    batch.clear();
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return abandon_ || !queue_.empty() || closing_; });
      if (abandon_ || queue_.empty()) return;
      // One file to write or remove, or a run of files to take.
      do {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      } while (batch.front().kind == Kind::Take && batch.size() < kTakesPerWake &&
               !queue_.empty() && queue_.front().kind == Kind::Take);
      if (batch.front().kind == Kind::Remove) --queuedRemoves_;
      if (batch.front().kind == Kind::Take) queuedTakes_ -= batch.size();
      busy_ = true;
    }
    Error err = checkpoint_ ? checkpoint_() : Error();
    Pending& next = batch.front();
    bool counts = next.last;
    if (err.ok() && next.kind == Kind::Take) {
      taken.assign(batch.size(), 0);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        taken[i] = taker_ && taker_(tree, batch[i].rel, batch[i].size, batch[i].token, 0);
      }
    } else if (err.ok() && next.kind == Kind::Remove) {
      counts = false;
      tree.removeFile(next.rel);
    } else if (err.ok()) {
      err = writePart(tree, open, next.rel, next.data, next.first, next.last, checkpoint_);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
      if (next.kind == Kind::Take) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
          settle(batch[i], err, err.ok() && taken[i] != 0);
        }
      } else {
        settle(next, err, counts);
      }
    }
    changed_.notify_all();
    if (!err.ok()) return;
  }
}

void FileWriter::settle(Pending& item, const Error& err, bool counts) {
  queuedBytes_ -= item.data.size();
  if (!err.ok()) {
    if (failure_.ok()) failure_ = err;
    abandon_ = true;
  } else if (item.kind == Kind::Take && !counts) {
    declined_.push_back({std::move(item.rel), item.token});
  } else if (counts) {
    // Reported under the lock, so that the counts of both threads come in
    // order, and before finish() can return.
    ++written_;
    if (onWritten_) onWritten_(written_);
  }
}

Error FileWriter::write(std::string rel, Bytes data) {
  Pending item{.rel = std::move(rel), .owned = std::move(data)};
  item.data = item.owned;
  return enqueue(std::move(item), false);
}

Error FileWriter::writeBeside(std::string rel, Bytes data) {
  std::unique_lock<std::mutex> lock(mu_);
  // While a file goes through beside the worker, its slices are what the
  // calling thread writes while it waits.
  if (hasRoom() || beside_) {
    lock.unlock();
    return write(std::move(rel), std::move(data));
  }
  const Error err =
      runBeside(lock, [&](ExtractTree& tree) { return writeWhole(tree, rel, data, checkpoint_); });
  // Its bytes were never queued: the item settled carries none.
  Pending done{.rel = std::move(rel)};
  settle(done, err, true);
  changed_.notify_all();
  return failure_;
}

Error FileWriter::writeSlice(std::string rel, Bytes data, bool first, bool last) {
  Pending item{.rel = std::move(rel), .owned = std::move(data), .first = first, .last = last};
  item.data = item.owned;
  return enqueue(std::move(item), false);
}

void FileWriter::writeBesideInSlices(std::string rel, std::uint64_t size, SliceReader read) {
  beside_.emplace(BesideFile{.rel = std::move(rel), .size = size, .read = std::move(read)});
}

Error FileWriter::completeBeside() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.notify_all();  // the worker goes on with the queue meanwhile
  while (beside_) {
    if (auto err = stepBeside(lock); !err.ok()) return err;
  }
  return failure_;
}

Error FileWriter::stepBeside(std::unique_lock<std::mutex>& lock) {
  BesideFile& file = *beside_;
  const bool first = file.done == 0;
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(kBesideSlice, file.size - file.done));
  const bool last = file.done + n == file.size;
  Error err = abandon_ ? Error::make("file writer stopped") : Error();
  if (err.ok()) {
    err = runBeside(lock, [&](ExtractTree& tree) {
      file.slice.resize(n);
      if (auto e = file.read(file.done, file.slice); !e.ok()) return e;
      return writePart(tree, file.fd, file.rel, file.slice, first, last, checkpoint_);
    });
  }
  file.done += n;
  if (err.ok() && !last) return failure_;
  // Its bytes were never queued: the item settled carries none.
  Pending done{.rel = std::move(file.rel)};
  beside_.reset();
  settle(done, err, err.ok());
  changed_.notify_all();
  return failure_;
}

Error FileWriter::writeAndWait(std::string rel, std::span<const std::uint8_t> data) {
  return enqueue(Pending{.rel = std::move(rel), .data = data}, true);
}

Error FileWriter::take(std::string rel, std::int64_t size, std::int64_t token) {
  Pending item{.rel = std::move(rel), .kind = Kind::Take, .size = size, .token = token};
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (taker_ && !abandon_ && queue_.size() >= kQueuedBeforeHelping) {
      // Nothing queued concerns this path, and what is queued later for it
      // comes after this take has been done.
      std::vector<Pending> one;
      one.push_back(std::move(item));
      takeHere(lock, one);
      if (!failure_.ok()) return failure_;
      return {};
    }
  }
  return enqueue(std::move(item), false);
}

Error FileWriter::remove(std::string rel) {
  return enqueue(Pending{.rel = std::move(rel), .kind = Kind::Remove}, false);
}

Error FileWriter::runBeside(std::unique_lock<std::mutex>& lock,
                            const std::function<Error(ExtractTree&)>& work) {
  helping_ = true;
  lock.unlock();
  Error err = checkpoint_ ? checkpoint_() : Error();
  if (!callerTree_) callerTree_ = std::make_unique<ExtractTree>(root_);
  if (err.ok()) err = work(*callerTree_);
  lock.lock();
  helping_ = false;
  return err;
}

void FileWriter::takeHere(std::unique_lock<std::mutex>& lock, std::vector<Pending>& batch) {
  std::vector<char> taken(batch.size(), 0);
  const Error err = runBeside(lock, [&](ExtractTree& tree) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      taken[i] = taker_(tree, batch[i].rel, batch[i].size, batch[i].token, 1);
    }
    return Error();
  });
  for (std::size_t i = 0; i < batch.size(); ++i) settle(batch[i], err, taken[i] != 0);
  changed_.notify_all();
}

Result<std::vector<FileWriter::Declined>> FileWriter::drain() {
  if (auto err = completeBeside(); !err.ok()) return err;
  std::unique_lock<std::mutex> lock(mu_);
  changed_.notify_all();
  std::vector<Pending> batch;
  for (;;) {
    if (abandon_ || (queue_.empty() && !busy_ && !helping_)) break;
    // The last run of files to take, from its end backwards: the worker
    // goes forwards from the front, so the two work in different
    // directories until they meet.
    const auto end = taker_ && queuedRemoves_ == 0 ? lastTakes() : queue_.begin();
    if (end == queue_.begin()) {
      changed_.wait(lock);
      continue;
    }
    auto begin = end;
    while (begin != queue_.begin() && std::prev(begin)->kind == Kind::Take &&
           static_cast<std::size_t>(end - begin) < kTakesPerWake) {
      --begin;
    }
    batch.clear();
    for (auto it = end; it != begin;) batch.push_back(std::move(*--it));
    queue_.erase(begin, end);
    queuedTakes_ -= batch.size();
    takeHere(lock, batch);
  }
  if (!failure_.ok()) return failure_;
  if (abandon_) return Error::make("file writer stopped");
  return std::exchange(declined_, {});
}

bool FileWriter::hasRoom() const {
  return abandon_ || queuedBytes_ < maxBytes_ || (queue_.empty() && !busy_);
}

std::deque<FileWriter::Pending>::iterator FileWriter::lastTakes() {
  if (queuedTakes_ == 0) return queue_.begin();
  // Files to write come in runs where a change touched a directory: the
  // takes before such a run are as free to take as those after it, since no
  // removal is queued (see drain()).
  auto end = queue_.end();
  while (end != queue_.begin() && std::prev(end)->kind != Kind::Take) --end;
  return end;
}

Error FileWriter::enqueue(Pending item, bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto idle = [&] { return queue_.empty() && !busy_; };
  while (!hasRoom()) {
    changed_.notify_all();  // takes held back for a batch are due now
    if (!beside_) {
      changed_.wait(lock, [&] { return hasRoom(); });
    } else if (auto err = stepBeside(lock); !err.ok()) {
      return err;
    }
  }
  if (!failure_.ok()) return failure_;
  if (abandon_) return Error::make("file writer stopped");
  const bool take = item.kind == Kind::Take;
  if (item.kind == Kind::Remove) ++queuedRemoves_;
  if (take) ++queuedTakes_;
  queuedBytes_ += item.data.size();
  queue_.push_back(std::move(item));
  if (wait || !take || queue_.size() >= kTakesPerWake) changed_.notify_all();
  if (!wait) return {};
  changed_.wait(lock, [&] { return abandon_ || idle(); });
  return failure_;
}

Error FileWriter::finish() {
  if (auto err = completeBeside(); !err.ok()) return err;
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return abandon_ || (queue_.empty() && !busy_); });
  return failure_;
}

std::int64_t FileWriter::written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

}  // namespace orvod
