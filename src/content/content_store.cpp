#include "content/content_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace orvod {
namespace {

// A batch closes at whichever comes first; both keep the write-ahead log and
// the time a writer waits on us small. Each commit past SQLite's automatic
// threshold (1,000 pages, 16 MiB at our page size) copies the log into the
// database file on this thread. At 16 MiB a batch that copy is short enough
// for the readers ahead of us (16 MiB of read-ahead) to keep working through
// it; at 64 MiB they stalled on a full queue and the ingestion took about a
// fifth longer.
constexpr std::size_t kBatchItems = 2000;
constexpr std::size_t kBatchBytes = 16u << 20;

// Files from this size on are inserted zero-filled and then written in place,
// a slice at a time: SQLite would otherwise copy the whole value into one
// record and write it in a single step that a cancel cannot interrupt.
constexpr std::size_t kSliceFrom = 1u << 20;
constexpr std::size_t kSlice = 8u << 20;

}  // namespace

Error fileTooLarge(std::string_view what, std::uint64_t size, std::int64_t limit) {
  return Error(ErrorKind::Other,
               fmt::format("{}: {} bytes is more than the content database stores in one file "
                           "({} bytes)",
                           what, size, limit));
}

Result<ContentStore> ContentStore::prepare(sql::Connection& conn, AbortCheck aborted) {
  auto find = conn.prepare("SELECT Id FROM Content WHERE Hash = ?");
  if (!find.ok()) return find.error();
  auto insert = conn.prepare("INSERT INTO Content (Hash, Size, Compression, Data) VALUES (?, ?, 0, ?)");
  if (!insert.ok()) return insert.error();
  return ContentStore(conn, std::move(*find), std::move(*insert), std::move(aborted));
}

Error ContentStore::beginBatch() {
  if (tx_) return {};
  auto tx = conn_->begin(sql::TxMode::Immediate);
  if (!tx.ok()) return tx.error();
  tx_.emplace(std::move(*tx));
  return {};
}

Result<std::optional<std::int64_t>> ContentStore::find(const Blake2bDigest& digest) {
  find_.bindBlob(1, digest);
  auto row = find_.step();
  if (!row.ok()) return row.error();
  std::optional<std::int64_t> id;
  if (*row) id = find_.columnInt64(0);
  find_.reset();
  return id;
}

Result<std::int64_t> ContentStore::idFor(const Blake2bDigest& digest,
                                         std::span<const std::uint8_t> data) {
  if (auto err = beginBatch(); !err.ok()) return err;
  auto found = find(digest);
  if (!found.ok()) return found.error();
  if (*found) return **found;
  insert_.bindBlob(1, digest).bindInt(2, static_cast<std::int64_t>(data.size()));
  const bool sliced = data.size() >= kSliceFrom;
  // SQLite reads a small file from the caller's buffer rather than from a
  // copy of its own.
  if (sliced) {
    insert_.bindZeroBlob(3, data.size());
  } else {
    insert_.bindBlobRef(3, data);
  }
  if (auto err = insert_.run(); !err.ok()) return err;
  const std::int64_t id = conn_->lastInsertRowid();
  if (sliced) {
    if (auto err = writeInSlices(id, data); !err.ok()) return err;
  }
  return id;
}

Error ContentStore::writeInSlices(std::int64_t rowid, std::span<const std::uint8_t> data) {
  auto blob = conn_->openBlob("Content", "Data", rowid, true);
  if (!blob.ok()) return blob.error();
  for (std::size_t off = 0; off < data.size(); off += kSlice) {
    if (isAborted(aborted_)) return errAborted();
    if (auto err = blob->write(data.subspan(off, std::min(kSlice, data.size() - off)), off);
        !err.ok()) {
      return err;
    }
  }
  return {};
}

Error ContentStore::beginFile(const Blake2bDigest& digest, std::uint64_t size) {
  if (auto err = beginBatch(); !err.ok()) return err;
  Open file{.size = size};
  auto found = find(digest);
  if (!found.ok()) return found.error();
  if (*found) {
    file.id = **found;
    file.existing = true;
  } else {
    insert_.bindBlob(1, digest).bindInt(2, static_cast<std::int64_t>(size)).bindZeroBlob(3, size);
    if (auto err = insert_.run(); !err.ok()) return err;
    file.id = conn_->lastInsertRowid();
    auto blob = conn_->openBlob("Content", "Data", file.id, true);
    if (!blob.ok()) return blob.error();
    file.blob.emplace(std::move(*blob));
  }
  open_.emplace(std::move(file));
  return {};
}

Error ContentStore::writeSlice(std::span<const std::uint8_t> data) {
  if (!open_) return Error::make("no file is being stored");
  Open& file = *open_;
  if (data.size() > file.size - file.written) return Error::make("file longer than begun");
  if (!file.existing) {
    if (auto err = file.blob->write(data, file.written); !err.ok()) return err;
  }
  file.written += data.size();
  return {};
}

Result<std::int64_t> ContentStore::finishFile() {
  if (!open_) return Error::make("no file is being stored");
  const Open file = std::move(*open_);
  open_.reset();
  if (file.written != file.size) return Error::make("file shorter than begun");
  return file.id;
}

Result<std::optional<std::int64_t>> ContentStore::put(const PreparedFile& item) {
  Result<std::int64_t> id = std::int64_t{0};
  if (item.first && item.last) {
    id = idFor(item.digest, item.data);
  } else {
    if (item.first) {
      if (auto err = beginFile(item.digest, item.size); !err.ok()) return err;
    }
    if (auto err = writeSlice(item.data); !err.ok()) return err;
    if (!item.last) return std::optional<std::int64_t>();
    id = finishFile();
  }
  if (!id.ok()) return id.error();
  return std::optional<std::int64_t>(*id);
}

Error ContentStore::noteWrite(std::size_t bytes) {
  ++items_;
  bytes_ += bytes;
  if (items_ < kBatchItems && bytes_ < kBatchBytes) return {};
  return commit();
}

Error ContentStore::commit() {
  items_ = 0;
  bytes_ = 0;
  if (!tx_) return {};
  auto tx = std::move(*tx_);
  tx_.reset();
  return tx.commit();
}

}  // namespace orvod
