// Writing one content version's files out of the content database into a
// directory, with a stamp file that makes repeated calls for the same
// version cost one small read.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace orvod {

class DbSlot;
class EarlyTakesSlot;
class OperationControl;
class TargetLocks;

inline constexpr const char* kMaterializedStamp = ".materialized";

// Rebuilds `targetDir` from version `versionId` unless its stamp already names
// that version. Rows with an unknown compression code or data that does not
// decode are logged and skipped; paths that are absolute or climb out of the
// target are skipped. The stamp is written last, so a failed or cancelled
// call (errAborted) leaves a directory that the next call rebuilds. Calls for
// the same target (one lock of `locks` each) run one at a time; the second
// finds the first one's stamp. So do calls of other processes on the same
// base directory: each holds the target's lock file (materializeLockPath)
// while it checks the stamp and writes, waiting for it with pause and cancel.
//
// With `cacheRoot` (the directory holding every version's tree by id), files
// that the most recently used other complete tree there holds for the same
// path and content row are cloned or hard linked from it rather than
// written (content/tree_reuse.h); the result is the same paths, modes and
// bytes, progress reports and stamp. With `early`, the files an update's
// early takes for this version and target put in place from that same tree
// are found there instead (content/early_takes.h).
Error materializeAllContent(OperationControl& ops, const DbSlot& db, TargetLocks& locks,
                            std::int64_t versionId, const std::filesystem::path& targetDir,
                            const std::filesystem::path& cacheRoot = {},
                            EarlyTakesSlot* early = nullptr);

// "<targetDir>.lock", beside the target: there only while a call writes the
// target or waits to.
std::filesystem::path materializeLockPath(const std::filesystem::path& targetDir);

}  // namespace orvod
