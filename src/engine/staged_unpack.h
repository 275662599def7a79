// Unpacks an engine or module archive beside its final directory and moves
// it into place only once every entry is written. An engine or module
// directory counts as installed as soon as it exists (or holds the client),
// so a cancelled, failed or killed extraction must never leave a partial
// tree under the final name: the next install would take it for complete.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "download/zip_extract.h"

namespace orvod {

class OperationControl;
class Trash;

struct StagedUnpack {
  std::filesystem::path zipPath;
  std::filesystem::path finalDir;
  // Where the archive is unpacked first: a sibling whose name no installed
  // check can take for a version (it begins with "."). A leftover of an
  // earlier attempt there is removed first.
  std::filesystem::path stagingDir;
  std::string_view stage;  // the progress stage of the extraction
  // Runs on the empty staging directory before unpacking (to add files of
  // our own); its failure is ignored.
  std::function<void(const std::filesystem::path&)> prepare;
  // Where a failed unpack's staging directory goes, so that a cancel is
  // answered before its files are deleted; deleted in place when null.
  Trash* trash = nullptr;
};

// Unpacks with progress, pause and cancel. On failure the staging directory
// is removed (moved to `job.trash` when given, so the failure returns before
// its files are deleted; and, when the disk is full, the archive is removed
// too) and the final one left as it was. On success a final directory left
// by an older, interrupted attempt is replaced.
Error unpackIntoPlace(OperationControl& ops, const StagedUnpack& job);

}  // namespace orvod
