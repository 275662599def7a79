/*
 * Cuts a byte source into slices of at most 2 MiB, one per next() call. The position and the
 * running hash carry over between calls, so slices come strictly in order, until one is marked
 * last.
 */
#include "content/file_slices.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace orvod {

FileSlices::FileSlices(std::string what, ByteSource& source, std::uint64_t size,
                       std::optional<Blake2bDigest> known)
    : what_(std::move(what)), source_(source), size_(size), known_(known) {}

Result<PreparedFile> FileSlices::next(const AbortCheck& aborted) {
  if (isAborted(aborted)) return errAborted();
  PreparedFile out;
  out.size = size_;
  out.first = done_ == 0;
  // A 5 MiB file gives slices of 2, 2 and 1 MiB; an empty file gives one empty slice, both first
  // and last.
  out.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileSlice, size_ - done_)));
  std::size_t have = 0;
  // The source may give fewer bytes than asked for, so reading repeats until the slice is full.
  while (have < out.data.size()) {
    auto got =
        source_.read(reinterpret_cast<char*>(out.data.data() + have), out.data.size() - have);
    if (!got.ok()) return got.error();
    if (*got == 0) {
      return Error(ErrorKind::UnexpectedEof, fmt::format("{}: data ends after {} of its {} bytes",
                                                         what_, done_ + have, size_));
    }
    have += *got;
  }
  done_ += have;
  if (known_) {
    out.digest = *known_;
  } else {
    hasher_.update(out.data);
  }
  // Asking for one byte more must give none before the slice may be marked last.
  if (done_ == size_) {
    char extra = 0;
    auto more = source_.read(&extra, 1);
    if (!more.ok()) return more.error();
    if (*more != 0) {
      return Error(ErrorKind::Parse,
                   fmt::format("{}: more data than its declared {} bytes", what_, size_));
    }
    out.last = true;
    if (!known_) out.digest = hasher_.finish();
  } else {
    out.last = false;
  }
  return out;
}

}  // namespace orvod
