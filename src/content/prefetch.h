// Read-ahead for the ingestion loops: a worker thread produces the next files
// (read, decoded and hashed) while the calling task stores the previous ones,
// so that parsing and hashing overlap the database writes.
//
// Items come out in production order; a producer failure is handed out in
// its place, after every item produced before it, and ends the stream. The
// worker starts a new item only while the queued items and the one the
// consumer still holds (the last one handed out, until the next call) come
// to less than `maxBytes` of file data, or when there are none: so a very
// large file is held at most once beside the one being made. Destroying the
// queue stops the worker and waits for it; the producer must therefore not
// block for long.
//
// One consumer task; the producer runs only on the worker thread, so state it
// owns needs no locking.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "content/blake2b.h"
#include "content/decode.h"
#include "core/error.h"

namespace orvod {

// One file, or one slice of a file too large to hold: such a file comes as a
// run of slices in order, the first marked `first`, the last `last`. A file
// held whole is both.
struct PreparedFile {
  std::string name;        // the zip entry's name; empty for stream records
  Bytes data;              // the file's bytes, decoded, or this slice of them
  Blake2bDigest digest{};  // BLAKE2b-256 of the whole file; set when `last`
  std::uint64_t size = 0;  // the whole file's length
  bool first = true;
  bool last = true;
};

class Prefetch {
 public:
  // Gives the next file, nullopt at the end, or an error.
  using Producer = std::function<Result<std::optional<PreparedFile>>()>;

  Prefetch(Producer producer, std::size_t maxBytes);
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // The next file in order, nullopt once the producer has ended, or the
  // producer's error (then again on every later call).
  Result<std::optional<PreparedFile>> next();

 private:
  void run();

  Producer producer_;
  const std::size_t maxBytes_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<PreparedFile> ready_;
  std::size_t readyBytes_ = 0;
  std::size_t heldBytes_ = 0;  // the item the consumer holds
  bool ended_ = false;
  Error failure_;
  bool stop_ = false;

  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace orvod
