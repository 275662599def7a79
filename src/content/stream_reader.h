// Exact-length reads over a byte source, for parsing the content download
// stream: records are read whole, in 32 KiB source reads, and only the
// current record's bytes are held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "content/bytes.h"
#include "core/error.h"
#include "sys/posix_file.h"

namespace orvod {

// Something bytes are pulled from. read() gives 0 only at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> read(char* dst, std::size_t n) = 0;
  // How many bytes are left to read, when the source knows: an upper bound
  // for what a record's length field may claim.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
};

// A file opened for reading, closed when the source goes.
class FileSource : public ByteSource {
 public:
  // `consume`: the file is read once and then thrown away, so what has been
  // read is given back to the file system as the reading goes (where it can
  // punch holes), keeping neither its disk blocks nor its cached pages.
  static Result<FileSource> open(const std::filesystem::path& path, bool consume = false);
  Result<std::size_t> read(char* dst, std::size_t n) override;
  // From the size the file had when opened (the stream file is complete).
  std::optional<std::uint64_t> remaining() const override;

 private:
  FileSource(UniqueFd fd, std::string path, std::uint64_t size, bool consume)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size), consume_(consume) {}
  void release();
  UniqueFd fd_;
  std::string path_;
  std::uint64_t size_;
  bool consume_;
  std::uint64_t read_ = 0;
  std::uint64_t released_ = 0;
};

// Another source, read until `aborted` says so: then every read fails with
// errAborted, so that a cancel is seen inside a very large record.
class AbortableSource : public ByteSource {
 public:
  AbortableSource(ByteSource& inner, AbortCheck aborted)
      : inner_(inner), aborted_(std::move(aborted)) {}
  Result<std::size_t> read(char* dst, std::size_t n) override {
    if (isAborted(aborted_)) return errAborted();
    return inner_.read(dst, n);
  }
  std::optional<std::uint64_t> remaining() const override { return inner_.remaining(); }

 private:
  ByteSource& inner_;
  AbortCheck aborted_;
};

class StreamReader {
 public:
  // `onBytes`, when set, is given the running count of bytes read from `r`
  // after each read that brought some.
  explicit StreamReader(ByteSource& r, std::function<void(std::int64_t)> onBytes = {})
      : r_(r), onBytes_(std::move(onBytes)) {}

  // Exactly `n` bytes, valid until the next call. A source that ends first
  // fails with "EOF" (kind Eof); a source error is returned as it is.
  Result<std::span<const std::uint8_t>> readExact(std::size_t n);
  // The same bytes as ReadExact, into `out` (replacing its contents), read
  // from the source straight into `out` rather than through the buffer, so
  // that a large record is held once. `n` comes from the stream itself: it
  // is allocated whole only when the source says that many bytes are left,
  // and otherwise grows with what arrives.
  Error readExactInto(std::size_t n, Bytes& out);
  // Four bytes as an unsigned little-endian integer.
  Result<std::uint32_t> readUint32();
  // Up to `n` bytes into `dst` (at most one 32 KiB source read): what is
  // buffered first, else straight from the source; 0 only at its end.
  Result<std::size_t> readSome(char* dst, std::size_t n);

  std::int64_t total() const { return total_; }
  // Bytes left to read, when the source knows.
  std::optional<std::uint64_t> remaining() const;

 private:
  ByteSource& r_;
  std::function<void(std::int64_t)> onBytes_;
  void dropUsed();
  // Takes `n` bytes off the front of what is buffered.
  void consume(std::size_t n);
  std::size_t buffered() const { return buf_.size() - begin_; }

  Bytes buf_;              // read ahead from the source, from begin_ on
  std::size_t begin_ = 0;  // where the bytes not taken yet begin
  std::size_t used_ = 0;   // bytes from begin_ handed out by the last call
  std::int64_t total_ = 0;
};

// The next `n` bytes of a stream as a source of their own: its end comes
// after them, and a stream that ends first fails with "EOF" (kind Eof).
class StreamSpan : public ByteSource {
 public:
  StreamSpan(StreamReader& reader, std::uint64_t n) : reader_(reader), left_(n) {}
  Result<std::size_t> read(char* dst, std::size_t n) override;
  std::optional<std::uint64_t> remaining() const override { return left_; }

 private:
  StreamReader& reader_;
  std::uint64_t left_;
};

}  // namespace orvod
