// The content store's versions: opening the database, creating, finding,
// touching, culling and discarding content versions.
//
// Every function takes the service's handle slot and copes with a closed
// database as its contract says. A content version id is the `Id` of its
// ContentVersion row; 0 means "none".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"

namespace orvod {

class BaseDirLock;
class DbSlot;
class Trash;
namespace sql {
class Database;
}

// Opens the content database at `dbPath` into `slot` unless it is open
// (`fast`: the speed settings of ORVO_FAST_DB): creates its directory (mode 0755), opens or creates
// the file, applies the connection settings and creates the missing tables. On failure nothing is
// kept and the next call starts again. Concurrent calls open one database.
// Before the first opening `baseLock` is taken (shared for the rest of the
// process's life). When it could be taken exclusively, no other daemon uses
// the base directory, and the first opening also discards versions left
// under way by a process that died mid-install, with the content only they
// named, then removes every entry of `cacheRoot` (the content-cache
// directory) whose name is not the id of an existing version: trees whose
// version is gone, or that a database deleted by hand would let a new
// version with a reused id mistake for its own. Removal failures are logged
// and ignored; with `trash`, the entries are moved there and deleted in the
// background. With another daemon there, its versions under way are live:
// nothing is discarded.
Error ensureDb(DbSlot& slot, const std::filesystem::path& dbPath, bool fast,
               const std::filesystem::path& cacheRoot, BaseDirLock& baseLock,
               Trash* trash = nullptr);

// The open database, or the error "Database not initialized".
Result<std::shared_ptr<sql::Database>> requireDb(const DbSlot& slot);

// Inserts a version under way: a zero Hash, LastUsed now, ForkId and
// ForkVersion NULL when empty, ZipHash NULL when `zipHash` is empty.
// Gives the new id or the insert's error.
Result<std::int64_t> createContentVersion(const DbSlot& slot, std::span<const std::uint8_t> zipHash,
                                          std::string_view forkId, std::string_view forkVersion);

// The most recently used complete version (of equally recent ones the newest) whose
// Hash is the manifest hash, else whose ZipHash is the zip hash (both hex text of either case,
// surrounding white space ignored). 0 when none matches; invalid hex, a closed database and a
// failing query all count as no match.
std::int64_t findMatchingContentVersion(const DbSlot& slot, std::string_view manifestHashHex,
                                        std::string_view zipHashHex);

// Sets the version's LastUsed to now; the outcome is ignored.
void touchContentVersion(const DbSlot& slot, std::int64_t versionId);

// Deletes versions that are neither among the three most recently used nor
// used within the last 30 days and, when it deleted any, content that no
// version names any more, in one transaction. Never fails; a failure leaves
// the database as it was.
// Once the deletion is committed, the directories `<cacheRoot>/<id>` of the
// deleted versions are removed (when `cacheRoot` is given): moved to `trash`
// and deleted there in the background when it is given, so that an old
// version's large tree does not hold up the install that culled it.
// Failures there are logged and ignored.
void cullOldContentVersions(const DbSlot& slot, const std::filesystem::path& cacheRoot = {},
                            Trash* trash = nullptr);

// Removes an entry of the content cache (a link there goes, never its
// target): through `trash` when given, here otherwise. Nothing is removed
// through a cache directory that is itself a link. Failures are logged and
// ignored.
void removeCacheTree(const std::filesystem::path& dir, Trash* trash);

// Deletes a version whose install failed, with its manifest and dependency
// rows, then every content row that no manifest names. Outcomes are ignored.
void discardContentVersion(const DbSlot& slot, std::int64_t versionId);

}  // namespace orvod
