// The manifest rows of a content version: one per manifest entry, naming
// the content row that holds the entry's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "content/content_download.h"
#include "content/manifest_text.h"
#include "core/error.h"

namespace orvod {

namespace sql {
class Connection;
}

// Inserts a ContentManifest row for every entry of `entries` into version
// `versionId`, naming the content row that `contentIds` gives for it, in
// one transaction: all rows or none. An entry without an id is
// "Missing content for <path>"; an id or version that no row holds fails
// the insert as the schema's foreign keys would.
Error insertManifestRows(sql::Connection& conn, std::int64_t versionId,
                         const std::vector<ManifestEntry>& entries,
                         const EntryContentIds& contentIds);

}  // namespace orvod
