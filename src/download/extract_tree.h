// Writes files and directories below one target directory for the archive
// extractors, never following a symbolic link below the target: every path
// is walked from a descriptor of the target, element by element, with
// O_NOFOLLOW, so a link planted in the tree cannot redirect a write outside it.
// The target's parents are resolved normally (they are the caller's choice);
// the target itself is never a link.
//
// Paths given here are the clean relative paths of containedEntryPath ("" is
// the target itself). Not thread-safe: one extraction owns one tree.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "sys/dir_chain.h"
#include "sys/posix_file.h"

namespace orvod {

class ExtractTree {
 public:
  explicit ExtractTree(std::string_view targetDir);

  // Ensures directory `rel` and every missing parent (the target included)
  // exist; new directories get 0755 less the umask.
  Error makeDir(std::string_view rel);

  // Creates the parents of file `rel` (0755), then opens it with `accessFlags`
  // (O_WRONLY or O_RDWR) plus create-or-truncate: a new file gets `mode` less
  // the umask, an existing one keeps its permissions. A symbolic link at `rel`
  // is refused, not followed.
  Result<UniqueFd> createFile(std::string_view rel, int accessFlags, mode_t mode);

  // A descriptor of the parent directory of file `rel` (created with its
  // parents, 0755, when missing; owned by the tree and valid until the next
  // call), with the file's own name in `name`. For placing a file by other
  // means than writing it (a link, a clone).
  Result<int> parentDir(std::string_view rel, std::string& name);

  // Removes the file (or link) at `rel`; failures are ignored.
  void removeFile(std::string_view rel);

  // The cleaned target joined with `rel`, for messages.
  std::string fullPath(std::string_view rel) const;

 private:
  Error openTarget();
  // A descriptor of directory `rel`, created with its parents when missing.
  // The returned descriptor is owned by the tree (valid until the next call).
  Result<int> dirFd(std::string_view rel);

  std::string target_;
  UniqueFd targetFd_;
  // The directories of the previous file: consecutive entries mostly share
  // them.
  DirChain chain_;
};

}  // namespace orvod
