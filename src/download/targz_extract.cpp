/*
 * Streams a gzip-compressed tar through libarchive and writes its entries below a target
 * directory. TarReader feeds libarchive from GzipReader on demand and hands out one entry at a
 * time; a name goes through containedEntryPath before anything is written for it, and the files
 * are created through ExtractTree. An entry's data must be copied before next() is called again,
 * because that moves the one shared archive past it. A null entry from next() is the successful
 * end of both extraction loops.
 */
#include "download/targz_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "download/extract_path.h"
#include "download/extract_tree.h"
#include "download/gzip_reader.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

constexpr std::size_t kBufferSize = 128 * 1024;

// libarchive reads the tar stream from our own gzip reader, because its gzip
// filter does not verify the member trailer.
class TarReader {
 public:
  // The reader is put on the heap before archive_read_open because libarchive keeps its address as
  // the callback argument. It must stay at that address for as long as the archive is read.
  static Result<std::unique_ptr<TarReader>> open(const std::filesystem::path& path) {
    Result<std::unique_ptr<GzipReader>> gz = GzipReader::open(path);
    if (!gz.ok()) return gz.error();
    std::unique_ptr<TarReader> reader(new TarReader(std::move(*gz)));
    archive* a = reader->archive_.get();
    if (a == nullptr) return Error(ErrorKind::Other, "tar: cannot allocate a reader");
    // No decompression filter is enabled, so libarchive takes what readCallback delivers as plain
    // tar data.
    archive_read_support_format_tar(a);
    if (archive_read_open(a, reader.get(), nullptr, &TarReader::readCallback, nullptr) !=
        ARCHIVE_OK) {
      return reader->failure();
    }
    return reader;
  }

  // The next entry, or nullptr at the end of the archive (once the rest of the
  // gzip stream has been verified).
  Result<archive_entry*> next() {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(archive_.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      // The tar end marker can come before the end of the gzip stream. Without this drain, a
      // damaged trailer behind the marker would go unnoticed.
      if (Error err = gzip_->drain(); !err.ok()) return err;
      return static_cast<archive_entry*>(nullptr);
    }
    // A warning still comes with a usable entry, so extraction goes on; other codes end it.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failure();
    return entry;
  }

  // Copies the current entry's data into `fd`.
  Error copyData(int fd, std::string_view destPath) {
    for (;;) {
      la_ssize_t n = archive_read_data(archive_.get(), buffer_.data(), buffer_.size());
      if (n == 0) return {};
      if (n < 0) return failure();
      if (Error err = writeAll(fd, buffer_.data(), static_cast<std::size_t>(n), destPath);
          !err.ok()) {
        return err;
      }
    }
  }

 private:
  struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
  };

  explicit TarReader(std::unique_ptr<GzipReader> gzip)
      : gzip_(std::move(gzip)), archive_(archive_read_new()), buffer_(kBufferSize),
        input_(kBufferSize) {}

  // libarchive calls this when it needs more input. It is lent input_ rather than given a copy, so
  // those bytes must stay unchanged until the next call; that is why copyData fills the separate
  // buffer_. A count of zero tells libarchive that the stream has ended.
  static la_ssize_t readCallback(archive* a, void* self, const void** out) {
    auto* reader = static_cast<TarReader*>(self);
    Result<std::size_t> n = reader->gzip_->read(reader->input_.data(), reader->input_.size());
    if (!n.ok()) {
      // libarchive carries just a code and a text. Keeping the Error here lets failure() return
      // the original one instead of a Parse error built from that text.
      reader->sourceError_ = n.error();
      archive_set_error(a, EIO, "%s", reader->sourceError_.message().c_str());
      return -1;
    }
    *out = reader->input_.data();
    return static_cast<la_ssize_t>(*n);
  }

  // The gzip error behind a libarchive failure, or libarchive's own.
  Error failure() const {
    if (!sourceError_.ok()) return sourceError_;
    const char* msg = archive_error_string(archive_.get());
    return Error(ErrorKind::Parse,
                 fmt::format("tar: {}", msg != nullptr ? msg : "unreadable archive"));
  }

  std::unique_ptr<GzipReader> gzip_;
  std::unique_ptr<archive, ArchiveFree> archive_;
  std::vector<char> buffer_;
  std::vector<char> input_;
  Error sourceError_;
};

enum class TarKind { Directory, Regular, Other };

// Sorts entries for extractTarGz. extractTarGzFiltered does not ask it, so there the keep function
// alone decides.
TarKind kindOf(archive_entry* entry) {
  // A hard link may carry a regular-file type: test it first.
  if (archive_entry_hardlink(entry) != nullptr) return TarKind::Other;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return TarKind::Directory;
    case AE_IFREG:
      return archive_entry_sparse_count(entry) > 0 ? TarKind::Other : TarKind::Regular;
    default:
      return TarKind::Other;
  }
}

const char* entryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  // A missing name becomes an empty string, because callers build a std::string or a view from the
  // result and neither accepts null.
  return name != nullptr ? name : "";
}

// Creates the file, then fills it from the reader's current entry. The explicit closeFile at the
// end turns a failure reported at close into the entry's error, which the destructor of the
// descriptor could not do.
Error writeEntryData(TarReader& reader, ExtractTree& tree, const std::string& rel, mode_t mode,
                     bool forceMode) {
  Result<UniqueFd> fd = tree.createFile(rel, O_WRONLY, mode);
  if (!fd.ok()) return fd.error();
  const std::string dest = tree.fullPath(rel);
  if (Error err = reader.copyData(fd->get(), dest); !err.ok()) return err;
  // The umask trims the mode given at creation: with umask 077, 0644 becomes 0600. Setting it
  // again on the open descriptor restores 0644.
  if (forceMode) (void)::fchmod(fd->get(), mode);  // best effort, like the delete before it
  return closeFile(*fd, dest);
}

}  // namespace

Error extractTarGz(const std::filesystem::path& archivePath, const std::filesystem::path& targetDir) {
  Result<std::unique_ptr<TarReader>> reader = TarReader::open(archivePath);
  if (!reader.ok()) return reader.error();
  ExtractTree tree(targetDir.string());
  for (;;) {
    Result<archive_entry*> entry = (*reader)->next();
    if (!entry.ok()) return entry.error();
    if (*entry == nullptr) return {};
    Result<std::string> rel = containedEntryPath(targetDir.string(), entryName(*entry));
    if (!rel.ok()) return rel.error();
    switch (kindOf(*entry)) {
      case TarKind::Directory:
        if (Error err = tree.makeDir(*rel); !err.ok()) return err;
        break;
      case TarKind::Regular: {
        // The mask drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
        mode_t mode = archive_entry_perm(*entry) & 0777;
        if (Error err = writeEntryData(**reader, tree, *rel, mode, false); !err.ok()) return err;
        break;
      }
      case TarKind::Other:
        // The data of a skipped entry needs no reading here; libarchive passes over it when the
        // next header is requested.
        break;
    }
  }
}

Error extractTarGzFiltered(const std::filesystem::path& archivePath,
                           const std::filesystem::path& targetDir,
                           const std::function<bool(std::string_view)>& keep) {
  Result<std::unique_ptr<TarReader>> reader = TarReader::open(archivePath);
  if (!reader.ok()) return reader.error();
  ExtractTree tree(targetDir.string());
  for (;;) {
    Result<archive_entry*> entry = (*reader)->next();
    if (!entry.ok()) return entry.error();
    if (*entry == nullptr) return {};
    const std::string name = entryName(*entry);
    // The filter runs before the path check, so a rejected name cannot fail the extraction.
    // extractTarGz, in contrast, checks the name of every entry, even of those it skips.
    if (!keep(name)) continue;
    // "pkg/bin/tool" is written as "tool"; the directories in the stored name play no part.
    Result<std::string> rel = containedEntryPath(targetDir.string(), lastPathElement(name));
    if (!rel.ok()) return errEntryOutsideTarget(name);  // names the whole entry
    // The empty path stands for the target directory itself, which is requested once an entry has
    // matched.
    if (Error err = tree.makeDir(""); !err.ok()) return err;
    // Removing the old file first makes the next step create a new one, instead of truncating a
    // file whose other hard links would change with it.
    tree.removeFile(*rel);
    if (Error err = writeEntryData(**reader, tree, *rel, 0644, true); !err.ok()) return err;
  }
}

}  // namespace orvod
