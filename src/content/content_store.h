// Content rows by digest for the install flows: finds the row that holds a
// digest or inserts one (compression 0), inside transactions of bounded size
// so that a large install does not pay one commit per file.
//
// Batching changes nothing observable: a version under way is never matched,
// and a failed install rolls back its open batch and discards the rest
// (discardContentVersion). One store belongs to one task and its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "content/blake2b.h"
#include "content/prefetch.h"
#include "core/error.h"
#include "sql/db.h"

namespace orvod {

class ContentStore {
 public:
  // `aborted` is asked while a large file is written (see idFor).
  static Result<ContentStore> prepare(sql::Connection& conn, AbortCheck aborted = {});

  // The id of the row holding `digest`, inserting `data` under it when none
  // does. Opens a batch when none is open; later writes of the caller on the
  // same connection join it until the next commit. A large file is written
  // in slices, with errAborted once `aborted` says so between two (the batch
  // must then be dropped, not committed).
  Result<std::int64_t> idFor(const Blake2bDigest& digest, std::span<const std::uint8_t> data);
  // A file too large to hold, stored as it arrives: beginFile with its
  // digest (known before its bytes) and size, writeSlice for its bytes in
  // order, then finishFile. A row that already holds the digest takes no
  // writes; otherwise the row is made at once, zero-filled to `size`.
  // Between two slices nothing else may be written on the connection.
  Error beginFile(const Blake2bDigest& digest, std::uint64_t size);
  Error writeSlice(std::span<const std::uint8_t> data);
  // The file's row, once every byte was written.
  Result<std::int64_t> finishFile();

  // One item of the read-ahead queue: a whole file (idFor) or a slice of a
  // large one (beginFile, writeSlice, finishFile). The file's row once it is
  // complete; nothing after a slice that is not its last.
  Result<std::optional<std::int64_t>> put(const PreparedFile& item);

  // Counts one finished item of `bytes`; commits the batch once it is large.
  Error noteWrite(std::size_t bytes);
  // Commits the open batch, if any.
  Error commit();

 private:
  ContentStore(sql::Connection& conn, sql::Statement find, sql::Statement insert,
               AbortCheck aborted)
      : conn_(&conn), find_(std::move(find)), insert_(std::move(insert)), aborted_(std::move(aborted)) {}
  Error beginBatch();
  Error writeInSlices(std::int64_t rowid, std::span<const std::uint8_t> data);
  Result<std::optional<std::int64_t>> find(const Blake2bDigest& digest);

  // The file being stored by beginFile/writeSlice/finishFile.
  struct Open {
    std::int64_t id = 0;
    bool existing = false;  // already stored: nothing to write
    std::uint64_t size = 0;
    std::uint64_t written = 0;
    std::optional<sql::Blob> blob;
  };

  sql::Connection* conn_;
  sql::Statement find_;
  sql::Statement insert_;
  AbortCheck aborted_;
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
  std::optional<Open> open_;
  std::optional<sql::Transaction> tx_;  // last: rolls back before the statements go
};

// The failure for a file longer than the database stores in one value
// (`limit`, see Connection::lengthLimit); `what` names the file.
Error fileTooLarge(std::string_view what, std::uint64_t size, std::int64_t limit);

}  // namespace orvod
