// The content download protocol: one POST naming the missing manifest
// entries by index, a response spooled to a stream file, and the file's
// records verified and stored as content rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "content/content_ids.h"
#include "content/manifest_text.h"
#include "content/stream_reader.h"
#include "core/error.h"

namespace orvod {

struct ContentSite;

// One unsigned 32-bit little-endian field per index, in order.
std::string buildContentRequestBody(const std::vector<std::uint32_t>& indices);

// Copies `src` to `target` (created or truncated) in 32 KiB steps with the
// pause and cancel check before each, emitting throttled
// "downloading-content" byte progress against `expectedTotal` (0: unknown).
// A cancelled source gives errAborted.
Error downloadStreamToFile(const ContentSite& site, ByteSource& src,
                           const std::filesystem::path& target, std::int64_t expectedTotal);

// Parses the spooled response at `streamFile`: the flags word, then one
// record per index of `indices`, each verified against its entry's hash
// (unless skip-hash is set) and stored once per digest; gives each entry at
// `indices` in `contentIds` the row holding its bytes (when they are what
// it names), and deletes the file when all went well.
Error ingestContentStream(const ContentSite& site, const std::filesystem::path& streamFile,
                          const std::vector<ManifestEntry>& entries,
                          const std::vector<std::uint32_t>& indices, EntryContentIds& contentIds);

// Asks `url` for the entries at `indices`, spools the response into the
// downloads directory and ingests it. Once the response gives its length,
// and before any of it is written, the install's remaining need (the stream,
// its content stored and written out, and `presentTreeBytes`, see
// content/install_space.h) must fit on the disk, or it fails with a DiskFull
// error. The stream file is removed whether the call succeeds or fails.
Error downloadMissingManifestContent(const ContentSite& site, const std::string& url,
                                     const std::vector<ManifestEntry>& entries,
                                     const std::vector<std::uint32_t>& indices,
                                     EntryContentIds& contentIds,
                                     std::int64_t presentTreeBytes = 0);

}  // namespace orvod
