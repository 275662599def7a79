#include "content/zip_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "content/content_db.h"
#include "content/content_site.h"
#include "content/content_store.h"
#include "content/decode.h"
#include "content/dependencies.h"
#include "content/file_slices.h"
#include "content/manifest_text.h"
#include "content/prefetch.h"
#include "content/stream_reader.h"
#include "content/zip_gate.h"
#include "core/operation.h"
#include "core/stages.h"
#include "core/strings.h"
#include "download/extract_tree.h"
#include "download/sha256.h"
#include "download/zip_reader.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "sql/interrupt_on_cancel.h"
#include "sys/own_files.h"

namespace orvod {
namespace {

// Inflated file data read ahead of the inserts.
constexpr std::size_t kReadAhead = 16u << 20;

constexpr std::string_view kInsertManifestRow =
    "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (?, ?, ?)";

// Decompressed bytes taken per read, with an abort check before each.
constexpr std::size_t kReadSlice = 4u << 20;

Error overRecordedSize(std::string_view name, std::uint64_t size) {
  return Error(ErrorKind::Parse,
               fmt::format("{}: more data than its declared {} bytes", name, size));
}

// The whole decompressed entry, which may not exceed its recorded size.
Result<Bytes> readEntry(const ZipReader& zip, std::uint64_t index, const ZipEntryInfo& info,
                        const AbortCheck& aborted) {
  auto stream = zip.openEntry(index);
  if (!stream.ok()) return stream.error();
  // One byte over the size, so that data going beyond it shows.
  Bytes data(static_cast<std::size_t>(info.size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (isAborted(aborted)) return errAborted();
    if (used == data.size()) return overRecordedSize(info.name, info.size);
    auto n = (*stream)->read(data.data() + used, std::min(data.size() - used, kReadSlice));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    used += *n;
  }
  data.resize(used);
  return data;
}

// An entry's data as a byte source, for files read in slices.
class EntrySource : public ByteSource {
 public:
  explicit EntrySource(std::unique_ptr<ZipEntryStream> stream) : stream_(std::move(stream)) {}
  Result<std::size_t> read(char* dst, std::size_t n) override { return stream_->read(dst, n); }

 private:
  std::unique_ptr<ZipEntryStream> stream_;
};

// The digest of a large entry, read through once for it alone.
Result<Blake2bDigest> hashEntry(const ZipReader& zip, std::uint64_t index, const ZipEntryInfo& info,
                                const AbortCheck& aborted) {
  auto stream = zip.openEntry(index);
  if (!stream.ok()) return stream.error();
  EntrySource data(std::move(*stream));
  FileSlices pass(info.name, data, info.size);
  for (;;) {
    auto piece = pass.next(aborted);
    if (!piece.ok()) return piece.error();
    if (piece->last) return piece->digest;
  }
}

}  // namespace

Result<ZipIngest> ingestZipIntoDb(const ContentSite& site, std::int64_t versionId,
                                  const std::filesystem::path& zipPath) {
  auto zip = ZipReader::open(zipPath);
  if (!zip.ok()) return zip.error();
  auto db = requireDb(site.db);
  if (!db.ok()) return db.error();
  auto lease = (*db)->acquire();
  if (!lease.ok()) return lease.error();
  const AbortCheck aborted = [&site] { return site.ops.isAborted(); };
  auto store = ContentStore::prepare(**lease, aborted);
  if (!store.ok()) return store.error();
  auto manifestRow = (*lease)->prepare(kInsertManifestRow);
  if (!manifestRow.ok()) return manifestRow.error();

  // The worker walks the central directory, inflating and hashing each file
  // while this task stores the one before; the reader is the worker's alone.
  // A large file comes as slices, inflated as they are needed.
  const std::uint64_t count = (*zip)->size();
  const std::int64_t lengthLimit = (*lease)->lengthLimit();
  InterruptOnCancel interrupt(site.ops, **lease);
  std::optional<EntrySource> entryData;
  std::optional<FileSlices> slices;
  std::string slicing;
  // A large entry is read twice: once for its digest, which its row is
  // filed under before the bytes come, then for the bytes themselves. The
  // second read is not hashed again: the entry's CRC-32, which the stream
  // checks at its end, shows bytes that changed in between (the archive is
  // ours, so only a fault would change them).
  const auto nextSlice = [&]() -> Result<std::optional<PreparedFile>> {
    auto piece = slices->next(aborted);
    if (!piece.ok()) return piece.error();
    piece->name = slicing;
    if (piece->last) {
      slices.reset();
      entryData.reset();
    }
    return std::optional<PreparedFile>(std::move(*piece));
  };
  Prefetch files(
      [&, next = std::uint64_t{0}]() mutable -> Result<std::optional<PreparedFile>> {
        if (slices) return nextSlice();
        for (; next < count; ++next) {
          auto info = (*zip)->entry(next);
          if (!info.ok()) return info.error();
          if (info->isDir) continue;
          if (info->size > static_cast<std::uint64_t>(lengthLimit)) {
            return fileTooLarge(info->name, info->size, lengthLimit);
          }
          if (info->size >= kSlicedFileFrom) {
            auto digest = hashEntry(**zip, next, *info, aborted);
            if (!digest.ok()) return digest.error();
            auto stream = (*zip)->openEntry(next++);
            if (!stream.ok()) return stream.error();
            entryData.emplace(std::move(*stream));
            slicing = std::move(info->name);
            slices.emplace(slicing, *entryData, info->size, *digest);
            return nextSlice();
          }
          auto data = readEntry(**zip, next++, *info, aborted);
          if (!data.ok()) return data.error();
          auto digest = blake2b256(*data, aborted);
          if (!digest.ok()) return digest.error();
          PreparedFile out{
              .name = std::move(info->name), .data = std::move(*data), .digest = *digest};
          out.size = out.data.size();
          return std::optional<PreparedFile>(std::move(out));
        }
        return std::optional<PreparedFile>();
      },
      kReadAhead);

  ZipIngest result;
  std::vector<ManifestEntry> recorded;
  for (;;) {
    if (auto err = site.ops.waitIfPausedOrCancelled(); !err.ok()) return err;
    auto file = files.next();
    if (!file.ok()) return file.error();
    if (!*file) break;
    const PreparedFile& f = **file;

    auto contentId = store->put(f);
    if (!contentId.ok()) return contentId.error();
    if (!*contentId) {  // a slice of a file still coming
      if (site.ops.isAborted()) return errAborted();
      continue;
    }
    manifestRow->bindAll(versionId, f.name, **contentId);
    if (auto err = manifestRow->run(); !err.ok()) return err;
    // A cancel during the insert leaves the batch uncommitted: rolling it back
    // is quicker than committing it and then deleting it again.
    if (site.ops.isAborted()) return errAborted();
    if (auto err = store->noteWrite(f.size); !err.ok()) return err;

    recorded.push_back(
        ManifestEntry{.path = f.name,
                      .hashBuf = std::vector<std::uint8_t>(f.digest.begin(), f.digest.end())});
    // A module list is small: one that came in slices is far beyond the limit.
    if (f.name == "manifest.yml" && !f.first) return manifestYmlTooLong(f.size);
    if (f.name == "manifest.yml") {
      auto modules = parseManifestModules(
          std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size()));
      if (modules.ok()) result.modules = std::move(*modules);
      // Malformed YAML is ignored; a bomb is not.
      if (!modules.ok() && modules.error().is(ErrorKind::Limit)) return modules.error();
    }
  }
  if (auto err = store->commit(); !err.ok()) return err;

  result.manifestHash = blake2b256(buildManifestText(recorded));
  return result;
}

Result<std::int64_t> installFromZip(const ContentSite& site, const ContentBuild& build,
                                    const InstallServices& services) {
  site.ops.emit({.stage = stage::kDownloadingContent, .message = "Downloading content zip"});
  if (auto err = makeOwnDirs(site.downloadsDir); !err.ok()) return err;
  const auto partPath = site.downloadsDir / "client.zip.part";
  const auto zipPath = site.downloadsDir / "client.zip";
  if (!services.download) return Error::make("content zip download is not available");
  ZipGate::Pass pass(site.zipGate);
  if (auto err = pass.enter(site.ops, site.downloadsDir); !err.ok()) return err;
  if (auto err = services.download(build.downloadUrl, partPath); !err.ok()) return err;
  if (auto err = renameOwn(partPath, zipPath); !err.ok()) return err;

  site.ops.emit({.stage = stage::kVerifying, .message = "Verifying zip hash"});
  auto sha = sha256File(zipPath);
  if (!sha.ok()) return sha.error();
  const std::string actual = sha256Hex(*sha);
  if (!site.skipHash && !build.hash.empty()) {
    const std::string expected = toLowerAscii(build.hash);
    if (expected != actual) {
      return Error(ErrorKind::Parse,
                   fmt::format("Zip hash mismatch. Expected {}, got {}", expected, actual));
    }
  }

  site.ops.emit({.stage = stage::kIngesting, .message = "Storing content into DB"});
  auto versionId = createContentVersion(site.db, *sha, build.forkId, build.version);
  if (!versionId.ok()) return versionId.error();
  const std::int64_t id = *versionId;

  auto fail = [&](Error err) -> Result<std::int64_t> {
    discardContentVersion(site.db, id);
    return err;
  };
  auto ingest = ingestZipIntoDb(site, id, zipPath);
  if (!ingest.ok()) return fail(ingest.error());
  if (auto err = insertDependencies(site.db, id, build.engineVersion, ingest->modules,
                                    services.loadModules);
      !err.ok()) {
    return fail(err);
  }
  // The digest goes in last: it is what marks the version complete, so a
  // process that dies before this leaves a version under way (discarded at
  // the next start), never a complete one without its dependency rows.
  {
    auto db = requireDb(site.db);
    if (!db.ok()) return fail(db.error());
    auto lease = (*db)->acquire();
    if (!lease.ok()) return fail(lease.error());
    if (auto err = (*lease)->execute("UPDATE ContentVersion SET Hash = ? WHERE Id = ?",
                                     ingest->manifestHash, id);
        !err.ok()) {
      return fail(err);
    }
  }
  cullOldContentVersions(site.db, site.contentCacheDir, site.trash);
  return id;
}

}  // namespace orvod
