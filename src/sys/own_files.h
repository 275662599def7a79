// Files and directories the daemon owns below the base directory, written
// without ever following a symbolic link there. Other programs of the same
// user can write into the base directory; a link planted where one of our
// files or directories belongs must not redirect our writes outside it.
//
// The base directory itself, as the user named it, is trusted: it may be or
// pass through a link (a temporary directory often does). Below it, every
// directory we create or enter is opened with O_NOFOLLOW | O_DIRECTORY, and
// a link there fails the step with "<op> <path>: is a symbolic link, not
// following it". A link (or any other stranger) where one of our files
// belongs is removed and the file created afresh: nothing of value can stand
// where we keep partial downloads and logs.
//
// All functions are thread-safe (they keep no state).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sys/posix_file.h"

namespace orvod {

enum class OwnDir { Create, Existing };

// Opens the directory `top` / `below`. `top` is one of the daemon's own
// directories directly in a trusted one (<base>/engines in <base>): its
// parent is created with its parents when missing and followed as given;
// `top` itself and every element of `below` are ours and entered without
// following a link. With OwnDir::Create missing directories are made with
// `mode` less the umask; with OwnDir::Existing a missing one is a NotFound
// error. `below` must be relative and must not climb with "..".
Result<UniqueFd> openOwnDir(const std::filesystem::path& top,
                            const std::filesystem::path& below = {}, OwnDir how = OwnDir::Create,
                            unsigned mode = 0755);

// The walk of openOwnDir below the open directory `dirFd` (`shown` names it
// in messages): every element of `below`, which must not be empty, is entered
// without following a link.
Result<UniqueFd> openOwnDirAt(int dirFd, const std::filesystem::path& shown,
                              const std::filesystem::path& below, OwnDir how = OwnDir::Existing,
                              unsigned mode = 0755);

// openOwnDir for its checks and creations alone.
Error makeOwnDirs(const std::filesystem::path& top, const std::filesystem::path& below = {},
                  unsigned mode = 0755);

// Opens our file `name` in directory `dirFd` for writing: `flags` is
// O_WRONLY or O_RDWR plus any of O_APPEND, O_TRUNC and O_EXCL; O_CREAT,
// O_NOFOLLOW and O_CLOEXEC are added, and a new file gets `mode` less the
// umask. What stands at `name` and is not a regular file of one link (a
// symbolic link, a second name of another file, a pipe) is removed and the
// file created in its place, so the bytes never reach anything else. A
// directory there is an error. `shown` names the file in errors and logs.
Result<UniqueFd> openOwnFileAt(int dirFd, const std::string& name, int flags, mode_t mode,
                               std::string_view shown);

// openOwnFileAt for `path`, whose directory is opened as given: callers make
// or check that directory with openOwnDir first.
Result<UniqueFd> openOwnFile(const std::filesystem::path& path, int flags, mode_t mode = 0644);

// Renames our regular file or directory `from` to `to` (which it replaces;
// a link standing at `to` is replaced, not followed). A symbolic link, or a
// file with a second name, at `from` is refused: it would leave a link, or
// another file's bytes, where our file belongs.
Error renameOwn(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `path` is a directory itself, not a link to one.
bool isOwnDir(const std::filesystem::path& path);

}  // namespace orvod
