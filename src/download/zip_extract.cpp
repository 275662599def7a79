/*
 * Unpacks a zip archive by index, with writeZipEntry doing the work for one entry and both public
 * functions looping over it. The plain variant just writes; the other first counts the files, then
 * reports progress and passes its OperationControl down so that a pause or cancel takes effect
 * inside an entry too. One ExtractTree and one buffer serve the whole archive, so entries are
 * written strictly one after another.
 */
#include "download/zip_extract.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include "core/operation.h"
#include "core/progress.h"
#include "download/extract_path.h"
#include "download/extract_tree.h"
#include "download/zip_reader.h"
#include "sys/posix_file.h"

namespace orvod {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

// Holds what differs between the two extractors when a file is created.
struct FileOptions {
  int accessFlags;
  bool recordedPerm;  // false: always 0666
};

// Writes entry `index` below the target. Returns whether it was a file.
// With `ops`, a pause or cancel is honoured between buffers too, so that one
// large entry does not hold a cancel back until it is written out.
Result<bool> writeZipEntry(const ZipReader& zip, std::uint64_t index, const std::string& targetDir,
                           ExtractTree& tree, const FileOptions& options,
                           std::vector<char>& buffer, OperationControl* ops) {
  // Name and attributes are read and the path is checked before anything is created, so an entry
  // that points outside the target leaves no trace of its own.
  Result<ZipEntryInfo> info = zip.entry(index);
  if (!info.ok()) return info.error();
  Result<std::string> rel = containedEntryPath(targetDir, info->name);
  if (!rel.ok()) return rel.error();
  if (info->isDir) {
    if (Error err = tree.makeDir(*rel); !err.ok()) return err;
    return false;
  }

  Result<std::unique_ptr<ZipEntryStream>> in = zip.openEntry(index);
  if (!in.ok()) return in.error();
  Result<UniqueFd> out =
      tree.createFile(*rel, options.accessFlags, options.recordedPerm ? info->perm : 0666);
  if (!out.ok()) return out.error();
  const std::string dest = tree.fullPath(*rel);
  for (;;) {
    if (ops != nullptr) {
      if (Error err = ops->waitIfPausedOrCancelled(); !err.ok()) return err;
    }
    Result<std::size_t> n = (*in)->read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    // The loop must read until it gets 0, even if the recorded size has been reached, because the
    // checksum is verified by the read that meets the end. A mismatch therefore shows up after the
    // data has been written.
    if (*n == 0) break;
    if (Error err = writeAll(out->get(), buffer.data(), *n, dest); !err.ok()) return err;
  }
  if (Error err = closeFile(*out, dest); !err.ok()) return err;
  return true;
}

}  // namespace

Error extractZipArchive(const std::filesystem::path& zipPath, const std::filesystem::path& targetDir) {
  Result<std::unique_ptr<ZipReader>> zip = ZipReader::open(zipPath);
  if (!zip.ok()) return zip.error();
  const std::string target = targetDir.string();
  ExtractTree tree(target);
  std::vector<char> buffer(kBufferSize);
  const FileOptions options{O_WRONLY, true};
  const std::uint64_t count = (*zip)->size();
  for (std::uint64_t i = 0; i < count; ++i) {
    Result<bool> written = writeZipEntry(**zip, i, target, tree, options, buffer, nullptr);
    if (!written.ok()) return written.error();
  }
  return {};
}

Error extractZipWithProgress(OperationControl& ops, const std::filesystem::path& zipPath,
                             const std::filesystem::path& targetDir, std::string_view stage) {
  auto clock = [&ops] { return ops.clock().now(); };
  Result<std::unique_ptr<ZipReader>> zip = ZipReader::open(zipPath);
  if (!zip.ok()) return zip.error();
  const std::uint64_t count = (*zip)->size();

  // A first pass counts the files, since directories do not count towards the percentage. It also
  // makes an unreadable entry record fail before anything is written.
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    Result<ZipEntryInfo> info = (*zip)->entry(i);
    if (!info.ok()) return info.error();
    if (!info->isDir) ++total;
  }

  auto emitPercent = [&](int percent) {
    ops.emit(ProgressPayload{.stage = std::string(stage), .percent = percent});
  };
  emitPercent(total > 0 ? 0 : 100);
  ProgressClock::time_point lastEmit = clock();

  const std::string target = targetDir.string();
  ExtractTree tree(target);
  std::vector<char> buffer(kBufferSize);
  const FileOptions options{O_RDWR, false};
  std::uint64_t done = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The check inside writeZipEntry sits in the data loop, which directories never reach; this
    // one covers them.
    if (Error err = ops.waitIfPausedOrCancelled(); !err.ok()) return err;
    Result<bool> isFile = writeZipEntry(**zip, i, target, tree, options, buffer, &ops);
    if (!isFile.ok()) return isFile.error();
    if (!*isFile) continue;
    ++done;
    // The fraction is cut off, not rounded: with three files the values are 33, 66 and 100. The
    // total cannot be zero here, because the entry just written was counted in the first pass.
    const int percent =
        static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    const ProgressClock::time_point t = clock();
    // 100 is reached with the last file and skips the throttle, so that event is not lost when it
    // follows closely on another.
    if (percent >= 100) {
      lastEmit = t;
      emitPercent(percent);
    } else if (shouldEmitProgress(lastEmit, t)) {
      emitPercent(percent);
    }
  }
  // Directories may still follow the last file, so the closing event comes after the loop. An
  // archive without files already sent its 100 at the start.
  if (total > 0) emitPercent(100);
  return {};
}

}  // namespace orvod
