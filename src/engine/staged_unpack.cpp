#include "engine/staged_unpack.h"

#include <system_error>

#include "download/zip_extract.h"
#include "engine/engine_fs.h"
#include "sys/dir_list.h"

namespace orvod {
namespace {

Error ioError(std::string_view what, const std::filesystem::path& path, const std::error_code& ec) {
  return Error(ErrorKind::Io, std::string(what) + " " + path.string() + ": " + ec.message());
}

}  // namespace

Error unpackIntoPlace(OperationControl& ops, const StagedUnpack& job) {
  std::error_code ec;
  std::filesystem::remove_all(job.stagingDir, ec);
  if (ec) return ioError("remove", job.stagingDir, ec);
  if (auto err = makeDirs(job.stagingDir); !err.ok()) return err;
  if (job.prepare) job.prepare(job.stagingDir);

  if (auto err = extractZipWithProgress(ops, job.zipPath, job.stagingDir, job.stage); !err.ok()) {
    std::filesystem::remove_all(job.stagingDir, ec);
    // The next attempt downloads the archive again; until then it would
    // only keep the disk full.
    if (err.is(ErrorKind::DiskFull)) std::filesystem::remove(job.zipPath, ec);
    return err;
  }
  // Only a tree without the client (or an empty directory) can stand here:
  // the callers unpack only what is not installed yet.
  std::filesystem::remove_all(job.finalDir, ec);
  if (ec) return ioError("remove", job.finalDir, ec);
  std::filesystem::rename(job.stagingDir, job.finalDir, ec);
  if (ec) return ioError("rename " + job.stagingDir.string(), job.finalDir, ec);
  return {};
}

}  // namespace orvod
