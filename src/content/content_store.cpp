#include "content/content_store.h"

#include <utility>

namespace orvod {
namespace {

// A batch closes at whichever comes first; both keep the write-ahead log and
// the time a writer waits on us small.
constexpr std::size_t kBatchItems = 2000;
constexpr std::size_t kBatchBytes = 64u << 20;

}  // namespace

Result<ContentStore> ContentStore::prepare(sql::Connection& conn) {
  auto find = conn.prepare("SELECT Id FROM Content WHERE Hash = ?");
  if (!find) return find.error();
  auto insert = conn.prepare("INSERT INTO Content (Hash, Size, Compression, Data) VALUES (?, ?, 0, ?)");
  if (!insert) return insert.error();
  return ContentStore(conn, std::move(*find), std::move(*insert));
}

Error ContentStore::beginBatch() {
  if (tx_) return {};
  auto tx = conn_->begin(sql::TxMode::Immediate);
  if (!tx) return tx.error();
  tx_.emplace(std::move(*tx));
  return {};
}

Result<std::int64_t> ContentStore::idFor(const Blake2bDigest& digest,
                                         std::span<const std::uint8_t> data) {
  if (auto err = beginBatch()) return err;
  find_.bindBlob(1, digest);
  auto row = find_.step();
  if (!row) return row.error();
  if (*row) {
    const std::int64_t id = find_.columnInt64(0);
    find_.reset();
    return id;
  }
  find_.reset();
  // Files can be large: SQLite reads them from the caller's buffer rather
  // than from a copy of its own.
  insert_.bindBlob(1, digest).bindInt(2, static_cast<std::int64_t>(data.size())).bindBlobRef(3, data);
  if (auto err = insert_.run()) return err;
  return conn_->lastInsertRowid();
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
