#include "content/content_store.h"

#include <algorithm>
#include <utility>

namespace orvod {
namespace {

// A batch closes at whichever comes first; both keep the write-ahead log and
// the time a writer waits on us small.
constexpr std::size_t kBatchItems = 2000;
constexpr std::size_t kBatchBytes = 64u << 20;

// Files from this size on are inserted zero-filled and then written in place,
// a slice at a time: SQLite would otherwise copy the whole value into one
// record and write it in a single step that a cancel cannot interrupt.
constexpr std::size_t kSliceFrom = 1u << 20;
constexpr std::size_t kSlice = 8u << 20;

}  // namespace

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

Result<std::int64_t> ContentStore::idFor(const Blake2bDigest& digest,
                                         std::span<const std::uint8_t> data) {
  if (auto err = beginBatch(); !err.ok()) return err;
  find_.bindBlob(1, digest);
  auto row = find_.step();
  if (!row.ok()) return row.error();
  if (*row) {
    const std::int64_t id = find_.columnInt64(0);
    find_.reset();
    return id;
  }
  find_.reset();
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
  auto blob = conn_->openBlob("Content", "Data", rowid);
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
