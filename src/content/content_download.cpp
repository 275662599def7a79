#include "content/content_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>

#include "content/blake2b.h"
#include "content/content_db.h"
#include "content/content_site.h"
#include "content/content_store.h"
#include "content/decode.h"
#include "content/file_slices.h"
#include "content/install_space.h"
#include "content/prefetch.h"
#include "content/stream_files.h"
#include "content/zip_gate.h"
#include "content/zstd_source.h"
#include "core/operation.h"
#include "core/stages.h"
#include "download/extract_tree.h"
#include "download/progress_throttle.h"
#include "download/space_check.h"
#include "net/http_types.h"
#include "net/request_route.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "sql/interrupt_on_cancel.h"
#include "sys/file_lock.h"
#include "sys/numbers.h"
#include "sys/own_files.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

constexpr std::size_t kSpoolChunk = 32 * 1024;
// File data parsed ahead of the inserts.
constexpr std::size_t kReadAhead = 16u << 20;

// The response body as a byte source.
class ResponseSource : public ByteSource {
 public:
  explicit ResponseSource(net::Response& resp) : resp_(resp) {}
  Result<std::size_t> read(char* dst, std::size_t n) override { return resp_.read(dst, n); }

 private:
  net::Response& resp_;
};

int percentOf(std::int64_t part, std::int64_t whole) {
  return static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

}  // namespace

std::string buildContentRequestBody(const std::vector<std::uint32_t>& indices) {
  std::string body;
  body.reserve(indices.size() * 4);
  for (std::uint32_t v : indices) {
    body += static_cast<char>(v & 0xff);
    body += static_cast<char>(v >> 8 & 0xff);
    body += static_cast<char>(v >> 16 & 0xff);
    body += static_cast<char>(v >> 24 & 0xff);
  }
  return body;
}

Error downloadStreamToFile(const ContentSite& site, ByteSource& src,
                           const std::filesystem::path& target, std::int64_t expectedTotal) {
  auto opened = openOwnFile(target, O_WRONLY | O_TRUNC, 0666);
  if (!opened.ok()) return opened.error();
  UniqueFd fd = std::move(*opened);
  const Clock& clock = site.ops.clock();
  auto lastEmit = clock.now();
  std::int64_t downloaded = 0;
  std::vector<char> chunk(kSpoolChunk);
  for (;;) {
    if (auto err = site.ops.waitIfPausedOrCancelled(); !err.ok()) return err;
    auto n = src.read(chunk.data(), chunk.size());
    if (!n.ok()) return mapAbortErr(n.error());
    if (*n == 0) break;
    if (auto err = writeAll(fd.get(), chunk.data(), *n, target.string()); !err.ok()) return err;
    downloaded += static_cast<std::int64_t>(*n);
    if (shouldEmitProgress(lastEmit, clock.now())) {
      ProgressPayload p{
          .stage = stage::kDownloadingContent, .downloaded = downloaded, .total = expectedTotal};
      if (expectedTotal > 0) p.percent = percentOf(downloaded, expectedTotal);
      site.ops.emit(p);
    }
  }
  return closeFile(fd, target.string());
}

Error ingestContentStream(const ContentSite& site, const std::filesystem::path& streamFile,
                          const std::vector<ManifestEntry>& entries,
                          const std::vector<std::uint32_t>& indices, EntryContentIds& contentIds) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(streamFile, ec);
  const std::int64_t processingTotal = ec ? 0 : static_cast<std::int64_t>(size);
  site.ops.emit({.stage = stage::kProcessingContent, .message = "Чтение и распаковка контента"});

  // Read once and never again (a later attempt downloads a new one): what is
  // read is given back as the ingestion goes, so that the stream file does
  // not hold the disk beside the database it is poured into, and a cancel
  // has little left of it to remove.
  auto file = FileSource::open(streamFile, /*consume=*/true);
  if (!file.ok()) return file.error();
  const Clock& clock = site.ops.clock();
  auto processingEmit = clock.now();
  // Given the running count of bytes read from the file, every 32 KiB read:
  // first on this task, then on the worker that parses the records.
  const auto reportProcessing = [&](std::int64_t n) {
    if (processingTotal == 0) return;
    const int pct = percentOf(n, processingTotal);
    const auto now = clock.now();
    if (pct >= 100 || shouldEmitProgress(processingEmit, now)) {
      site.ops.emit({.stage = stage::kProcessingContent,
                     .percent = pct,
                     .downloaded = n,
                     .total = processingTotal});
      processingEmit = now;
    }
  };
  const AbortCheck aborted = [&site] { return site.ops.isAborted(); };
  AbortableSource source(*file, aborted);
  StreamReader reader(source, reportProcessing);

  auto flags = reader.readUint32();
  if (!flags.ok()) return flags.error();
  const bool sized = (*flags & 1) != 0;

  auto db = requireDb(site.db);
  if (!db.ok()) return db.error();
  auto lease = (*db)->acquire();
  if (!lease.ok()) return lease.error();
  auto store = ContentStore::prepare(**lease, aborted);
  if (!store.ok()) return store.error();
  const std::int64_t lengthLimit = (*lease)->lengthLimit();
  InterruptOnCancel interrupt(site.ops, **lease);

  site.ops.emit({.stage = stage::kInstallingContent, .message = "Установка контента"});
  auto installingEmit = clock.now();

  // From here the reader belongs to the worker: it parses, decodes and
  // verifies the records ahead of the inserts below. A large record comes as
  // slices, decoded from the file as they are needed.
  const std::size_t count = indices.size();
  const bool skipHash = site.skipHash;
  const auto checkDigest = [&](const ManifestEntry& entry, const Blake2bDigest& digest) -> Error {
    if (!skipHash && !std::equal(digest.begin(), digest.end(), entry.hashBuf.begin(),
                                 entry.hashBuf.end())) {
      return Error(ErrorKind::Parse, "Content hash mismatch for " + entry.path);
    }
    return {};
  };
  std::optional<StreamSpan> body;
  std::unique_ptr<ZstdSource> unpacked;
  std::optional<FileSlices> slices;
  const ManifestEntry* slicing = nullptr;
  // Slices are stored as they come, so the row is made under the digest the
  // manifest names; the bytes are checked against it once all have passed.
  const auto nextSlice = [&]() -> Result<std::optional<PreparedFile>> {
    auto piece = slices->next(aborted);
    if (!piece.ok()) return piece.error();
    const auto expected = digestOf(*slicing);
    if (piece->first && !piece->last) {
      if (!expected) return Error(ErrorKind::NotFound, "Missing content for " + slicing->path);
      piece->digest = *expected;
    }
    if (piece->last) {
      slices.reset();
      unpacked.reset();
      body.reset();
      if (auto err = checkDigest(*slicing, piece->digest); !err.ok()) return err;
      // Without the check the row would hold other bytes than its digest
      // says; the link step would not find the file's own digest either.
      if (!piece->first && piece->digest != expected) {
        return Error(ErrorKind::NotFound, "Missing content for " + slicing->path);
      }
    }
    return std::optional<PreparedFile>(std::move(*piece));
  };
  Prefetch records(
      [&, produced = std::size_t{0}]() mutable -> Result<std::optional<PreparedFile>> {
        if (slices) return nextSlice();
        if (produced == count) return std::optional<PreparedFile>();
        const auto& entry = entries.at(indices[produced++]);
        auto rawSize = reader.readUint32();
        if (!rawSize.ok()) return rawSize.error();
        std::uint32_t compressed = 0;
        if (sized) {
          auto c = reader.readUint32();
          if (!c.ok()) return c.error();
          compressed = *c;
        }
        const bool packed = sized && compressed != 0;
        // A record longer than what is left of the file is a short stream.
        const auto left = reader.remaining();
        if (left && (packed ? compressed : *rawSize) > *left) return errEof();
        if (*rawSize > lengthLimit) return fileTooLarge(entry.path, *rawSize, lengthLimit);
        if (*rawSize >= kSlicedFileFrom || compressed >= kSlicedFileFrom) {
          body.emplace(reader, packed ? compressed : *rawSize);
          ByteSource* data = &*body;
          if (packed) {
            auto z = ZstdSource::open(*body, *rawSize);
            if (!z.ok()) return z.error();
            unpacked = std::move(*z);
            data = unpacked.get();
          }
          slices.emplace(entry.path, *data, *rawSize);
          slicing = &entry;
          return nextSlice();
        }
        PreparedFile out;
        if (packed) {
          auto block = reader.readExact(compressed);
          if (!block.ok()) return block.error();
          auto decoded = zstdDecompress(*block, aborted, *rawSize);
          if (!decoded.ok()) return decoded.error();
          out.data = std::move(*decoded);
        } else {
          if (auto err = reader.readExactInto(*rawSize, out.data); !err.ok()) return err;
        }
        auto digest = blake2b256(out.data, aborted);
        if (!digest.ok()) return digest.error();
        out.digest = *digest;
        out.size = out.data.size();
        if (auto err = checkDigest(entry, out.digest); !err.ok()) return err;
        return std::optional<PreparedFile>(std::move(out));
      },
      kReadAhead);

  for (std::size_t i = 0; i < count;) {
    if (auto err = site.ops.waitIfPausedOrCancelled(); !err.ok()) return err;
    auto next = records.next();
    if (!next.ok()) return next.error();
    if (!*next) return errEof();  // the producer yields one file per index
    const PreparedFile& rec = **next;

    auto id = store->put(rec);
    if (!id.ok()) return id.error();
    if (!*id) {  // a slice of a file still coming
      if (site.ops.isAborted()) return errAborted();
      continue;
    }
    // Without the digest check, other bytes than the entry names may have
    // come: they are stored, but under their own digest, not for the entry.
    if (const std::uint32_t at = indices[i]; digestOf(entries.at(at)) == rec.digest) {
      contentIds.set(at, **id);
    }
    // A cancel during the insert leaves the batch uncommitted (see the zip
    // ingestion).
    if (site.ops.isAborted()) return errAborted();
    if (auto err = store->noteWrite(rec.size); !err.ok()) return err;

    if (i % 50 == 0 || i + 1 == count) {
      const int pct = percentOf(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(count));
      const auto now = clock.now();
      if (pct >= 100 || shouldEmitProgress(installingEmit, now)) {
        site.ops.emit({.stage = stage::kInstallingContent, .percent = pct});
        installingEmit = now;
      }
    }
    ++i;
  }
  if (auto err = store->commit(); !err.ok()) return err;
  std::filesystem::remove(streamFile, ec);
  return {};
}

Error downloadMissingManifestContent(const ContentSite& site, const std::string& url,
                                     const std::vector<ManifestEntry>& entries,
                                     const std::vector<std::uint32_t>& indices,
                                     EntryContentIds& contentIds,
                                     std::int64_t presentTreeBytes) {
  std::string body = buildContentRequestBody(indices);
  site.ops.emit({.stage = stage::kDownloadingContent,
                 .message = fmt::format("Downloading {} files", indices.size())});

  net::Headers headers;
  headers.set("X-Zendro-Download-Protocol", "1");
  headers.set("Content-Type", "application/octet-stream");
  headers.set("Accept-Encoding", "identity");
  auto req = net::newRequest("POST", url, std::move(headers));
  if (!req.ok()) return req.error();
  req->setBody(std::move(body));
  auto resp = net::doHTTP(site.ops, std::move(*req));
  if (!resp.ok()) return resp.error();

  if (resp->statusCode < 200 || resp->statusCode > 299) {
    return Error(ErrorKind::Http, fmt::format("Unexpected status: {}", resp->statusCode));
  }
  const std::string encoding = resp->headers.get("Content-Encoding").value_or("");
  if (!encoding.empty() && encoding != "identity") {
    return Error(ErrorKind::Http, "Unsupported stream encoding: " + encoding);
  }
  if (auto err = makeOwnDirs(site.downloadsDir); !err.ok()) return err;
  const auto streamFile = newStreamFilePath(site.downloadsDir);

  std::int64_t expected = 0;
  if (auto length = resp->headers.get("Content-Length")) {
    if (auto v = parseInt(*length); v.ok()) expected = *v;
  }
  // Known before the first byte is written: whether the rest of the install
  // fits on the disk.
  if (auto err =
          checkFreeSpace(site.downloadsDir, manifestInstallBytes(expected, presentTreeBytes));
      !err.ok()) {
    return err;
  }
  // Held while the file is in use, so that another daemon's install, which
  // clears the stream files of earlier attempts, leaves this one alone.
  // Letting go removes the file, whatever the outcome: no later attempt
  // reads it, and it would only hold the disk.
  auto inUse = TransientLock::take(streamFile, [&site] {
    if (Error e = site.ops.waitIfPausedOrCancelled(); !e.ok()) return e;
    return site.ops.sleep(std::chrono::milliseconds(10));
  });
  if (!inUse.ok()) return inUse.error();
  {
    ResponseSource src(*resp);
    if (auto spooled = downloadStreamToFile(site, src, streamFile, expected); !spooled.ok()) {
      return spooled;
    }
  }
  resp->close();
  return ingestContentStream(site, streamFile, entries, indices, contentIds);
}

}  // namespace orvod
