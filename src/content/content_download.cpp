#include "content/content_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "bridge/operation.h"
#include "bridge/service.h"
#include "content/blake2b.h"
#include "content/content_db.h"
#include "content/content_store.h"
#include "content/db_pool.h"
#include "content/decode.h"
#include "content/interrupt_on_cancel.h"
#include "content/prefetch.h"
#include "download/parse_util.h"
#include "download/extract_tree.h"
#include "download/posix_file.h"
#include "download/progress_throttle.h"
#include "net/do_http.h"
#include "net/http_types.h"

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

// Creates `dir` and its missing parents with mode 0755.
Error makeDir(const std::filesystem::path& dir) { return ExtractTree(dir.string()).makeDir(""); }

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

Error downloadStreamToFile(Service& svc, ByteSource& src, const std::filesystem::path& target,
                           std::int64_t expectedTotal) {
  const int raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return errnoError("open", target.string(), errno);
  UniqueFd fd(raw);
  auto lastEmit = ProgressClock::now();
  std::int64_t downloaded = 0;
  std::vector<char> chunk(kSpoolChunk);
  for (;;) {
    if (auto err = svc.waitIfPausedOrCancelled()) return err;
    auto n = src.read(chunk.data(), chunk.size());
    if (!n) return mapAbortErr(n.error());
    if (*n == 0) break;
    if (auto err = writeAll(fd.get(), chunk.data(), *n, target.string())) return err;
    downloaded += static_cast<std::int64_t>(*n);
    if (shouldEmitProgress(lastEmit)) {
      ProgressPayload p{.stage = "downloading-content", .downloaded = downloaded,
                        .total = expectedTotal};
      if (expectedTotal > 0) p.percent = percentOf(downloaded, expectedTotal);
      svc.emit(p);
    }
  }
  return closeFile(fd, target.string());
}

Error ingestContentStream(Service& svc, const std::filesystem::path& streamFile,
                          const std::vector<manifestEntry>& entries,
                          const std::vector<std::uint32_t>& indices, ContentIdMap& contentIds) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(streamFile, ec);
  const std::int64_t processingTotal = ec ? 0 : static_cast<std::int64_t>(size);
  svc.emit({.stage = "processing-content", .message = "Чтение и распаковка контента"});

  auto file = FileSource::open(streamFile);
  if (!file) return file.error();
  auto processingEmit = ProgressClock::now();
  std::int64_t reported = 0;
  // Called on this task with the running count of bytes read from the file.
  const auto reportProcessing = [&](std::int64_t n) {
    if (processingTotal == 0 || n <= reported) return;
    reported = n;
    const int pct = percentOf(n, processingTotal);
    if (pct >= 100 || shouldEmitProgress(processingEmit)) {
      svc.emit({.stage = "processing-content", .percent = pct, .downloaded = n,
                .total = processingTotal});
      processingEmit = ProgressClock::now();
    }
  };
  const AbortCheck aborted = [&svc] { return svc.isAborted(); };
  AbortableSource source(*file, aborted);
  streamReader reader(source);

  auto flags = reader.ReadUint32();
  reportProcessing(reader.total());
  if (!flags) return flags.error();
  const bool sized = (*flags & 1) != 0;

  auto db = requireDb(svc.db());
  if (!db) return db.error();
  auto lease = (*db)->acquire();
  if (!lease) return lease.error();
  auto store = ContentStore::prepare(**lease, aborted);
  if (!store) return store.error();
  InterruptOnCancel interrupt(svc.ops(), **lease);

  svc.emit({.stage = "installing-content", .message = "Установка контента"});
  auto installingEmit = ProgressClock::now();

  // From here the reader belongs to the worker: it parses, decodes and
  // verifies the records ahead of the inserts below.
  const std::size_t count = indices.size();
  const bool skipHash = svc.skipHash;
  Prefetch records(
      [&, produced = std::size_t{0}]() mutable -> Result<std::optional<PreparedFile>> {
        if (produced == count) return std::optional<PreparedFile>();
        const auto& entry = entries.at(indices[produced++]);
        auto rawSize = reader.ReadUint32();
        if (!rawSize) return rawSize.error();
        std::uint32_t compressed = 0;
        if (sized) {
          auto c = reader.ReadUint32();
          if (!c) return c.error();
          compressed = *c;
        }
        PreparedFile out;
        if (sized && compressed != 0) {
          auto block = reader.ReadExact(compressed);
          if (!block) return block.error();
          auto decoded = zstdDecompress(*block, aborted);
          if (!decoded) return decoded.error();
          out.data = std::move(*decoded);
        } else {
          if (auto err = reader.ReadExactInto(*rawSize, out.data)) return err;
        }
        auto digest = blake2b256(out.data, aborted);
        if (!digest) return digest.error();
        out.digest = *digest;
        if (!skipHash && hexUpper(out.digest) != entry.HashHex) {
          return Error(ErrorKind::Parse, "Content hash mismatch for " + entry.Path);
        }
        out.sourceBytes = reader.total();
        return std::optional<PreparedFile>(std::move(out));
      },
      kReadAhead);

  for (std::size_t i = 0; i < count; ++i) {
    if (auto err = svc.waitIfPausedOrCancelled()) return err;
    auto next = records.next();
    if (!next) return next.error();
    if (!*next) return errEof();  // the producer yields one file per index
    const PreparedFile& rec = **next;
    reportProcessing(rec.sourceBytes);

    auto id = store->idFor(rec.digest, rec.data);
    if (!id) return id.error();
    contentIds[hexUpper(rec.digest)] = *id;
    // A cancel during the insert leaves the batch uncommitted (see the zip
    // ingestion).
    if (svc.isAborted()) return errAborted();
    if (auto err = store->noteWrite(rec.data.size())) return err;

    if (i % 50 == 0 || i + 1 == count) {
      const int pct = percentOf(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(count));
      if (pct >= 100 || shouldEmitProgress(installingEmit)) {
        svc.emit({.stage = "installing-content", .percent = pct});
        installingEmit = ProgressClock::now();
      }
    }
  }
  if (auto err = store->commit()) return err;
  std::filesystem::remove(streamFile, ec);
  return {};
}

Error downloadMissingManifestContent(Service& svc, const std::string& url,
                                     const std::vector<manifestEntry>& entries,
                                     const std::vector<std::uint32_t>& indices,
                                     ContentIdMap& contentIds) {
  std::string body = buildContentRequestBody(indices);
  svc.emit({.stage = "downloading-content",
            .message = fmt::format("Downloading {} files", indices.size())});

  net::Headers headers;
  headers.set("X-Zendro-Download-Protocol", "1");
  headers.set("Content-Type", "application/octet-stream");
  headers.set("Accept-Encoding", "identity");
  auto req = net::newRequest("POST", url, std::move(headers));
  if (!req) return req.error();
  req->setBody(std::move(body));
  auto resp = net::doHTTP(svc.ops(), std::move(*req));
  if (!resp) return resp.error();

  if (resp->statusCode < 200 || resp->statusCode > 299) {
    return Error(ErrorKind::Http, fmt::format("Unexpected status: {}", resp->statusCode));
  }
  const std::string encoding = resp->headers.get("Content-Encoding").value_or("");
  if (!encoding.empty() && encoding != "identity") {
    return Error(ErrorKind::Http, "Unsupported stream encoding: " + encoding);
  }
  if (auto err = makeDir(svc.downloadsDir)) return err;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto streamFile = svc.downloadsDir / fmt::format("manifest-content-{}.bin", nanos);

  std::int64_t expected = 0;
  if (auto length = resp->headers.get("Content-Length")) {
    if (auto v = parseInt64(*length)) expected = *v;
  }
  {
    ResponseSource src(*resp);
    if (auto err = downloadStreamToFile(svc, src, streamFile, expected)) return err;
  }
  resp->close();
  return ingestContentStream(svc, streamFile, entries, indices, contentIds);
}

}  // namespace orvod
