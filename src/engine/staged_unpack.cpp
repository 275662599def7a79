#include "engine/staged_unpack.h"

#include <system_error>

#include "download/zip_extract.h"
#include "engine/engine_fs.h"
#include "sys/own_files.h"
#include "sys/trash.h"

namespace orvod {
namespace {

Error ioError(std::string_view what, const std::filesystem::path& path, const std::error_code& ec) {
  return Error(ErrorKind::Io, std::string(what) + " " + path.string() + ": " + ec.message());
}

}  // namespace

Error unpackIntoPlace(OperationControl& ops, const StagedUnpack& job) {
  // Both directories sit in one of ours whose parent is trusted (engines/,
  // modules/<name>/): neither that one nor the staging directory may be a
  // link, or the tree would be unpacked and moved outside.
  if (auto err = makeOwnDirs(job.finalDir.parent_path()); !err.ok()) return err;
  std::error_code ec;
  std::filesystem::remove_all(job.stagingDir, ec);  // a link there goes, not its target
  if (ec) return ioError("remove", job.stagingDir, ec);
  if (auto err = makeOwnDirs(job.stagingDir.parent_path(), job.stagingDir.filename()); !err.ok())
    return err;
  if (job.prepare) job.prepare(job.stagingDir);

  if (auto err = extractZipWithProgress(ops, job.zipPath, job.stagingDir, job.stage); !err.ok()) {
    if (job.trash != nullptr) {
      job.trash->discard(job.stagingDir);
    } else {
      std::filesystem::remove_all(job.stagingDir, ec);
    }
    // The next attempt downloads the archive again; until then it would
    // only keep the disk full.
    if (err.is(ErrorKind::DiskFull)) std::filesystem::remove(job.zipPath, ec);
    return err;
  }
  // Only a tree without the client (or an empty directory) can stand here:
  // the callers unpack only what is not installed yet.
  // A link standing at the final name is removed itself, never its target.
  std::filesystem::remove_all(job.finalDir, ec);
  if (ec) return ioError("remove", job.finalDir, ec);
  return renameOwn(job.stagingDir, job.finalDir);
}

}  // namespace orvod
