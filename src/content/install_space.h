// How much disk a content install will still take, worked out before its
// download writes anything (download/space_check.h makes the check). Only
// what remains counts: content the database already holds is not stored
// again, and files an older content-cache tree lends to the new one by clone
// or link (content/tree_reuse.h) take no new room.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "content/content_download.h"
#include "content/early_takes.h"
#include "content/manifest_text.h"
#include "content/older_tree.h"
#include "core/error.h"

namespace orvod {

namespace sql {
class Connection;
}

// The bytes a new version will write into its content-cache tree for the
// entries whose content the database already holds (those in
// `contentIds`), less the files that `older`, the tree its write-out will
// reuse (if any), holds at the same path with the same content. Each path
// counts once. The content still missing is not counted here.
// With `shared` and `older`, also the files the older tree lends (clean
// paths only, in path order), for early takes (content/early_takes.h).
Result<std::int64_t> presentTreeBytes(sql::Connection& conn,
                                      const std::vector<ManifestEntry>& entries,
                                      const EntryContentIds& contentIds, const OlderTree* older,
                                      std::vector<EarlyTakes::Shared>* shared = nullptr);

// A manifest install whose missing content arrives as a stream of
// `streamBytes`: the stream file, the content stored in the database and
// written to the tree (the stream's size standing in for both, as the
// files' own sizes are not known before it is read), and `presentTreeBytes`.
std::int64_t manifestInstallBytes(std::int64_t streamBytes, std::int64_t presentTreeBytes);

// A zip install with `incoming` of the zip's `total` bytes still to come:
// those bytes, and the files stored in the database and written to the tree
// (the zip's size standing in for each).
std::int64_t zipInstallBytes(std::int64_t incoming, std::int64_t total);

}  // namespace orvod
