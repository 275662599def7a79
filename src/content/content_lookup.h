// Which entries of a manifest name content the database already stores.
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

// Gives `contentIds` (made anew for `entries`) the id of the row holding
// each entry's digest, and lists in `missing` the index of each entry whose
// digest no row holds, in manifest order (an entry repeating a missing
// digest is listed again). A digest that is not 32 bytes is never stored.
//
// A table of content not much larger than the manifest is read whole, in
// digest order from its index, beside the sorted digests: far quicker than
// one search per entry. A larger one (many versions of distinct content)
// is searched entry by entry.
Error findStoredContent(sql::Connection& conn, const std::vector<ManifestEntry>& entries,
                        EntryContentIds& contentIds, std::vector<std::uint32_t>& missing);

}  // namespace orvod
