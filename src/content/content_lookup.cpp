#include "content/content_lookup.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/blake2b.h"
#include "sql/db.h"

namespace orvod {
namespace {

constexpr std::size_t kDigestBytes = std::tuple_size_v<Blake2bDigest>;

// Content ids ever given (the AUTOINCREMENT counter): at least the number
// of rows. Nothing when the counter cannot be read.
std::optional<std::int64_t> contentIdsGiven(sql::Connection& conn) {
  auto seq = conn.queryInt64("SELECT seq FROM sqlite_sequence WHERE name = 'Content'");
  if (!seq.ok()) return std::nullopt;
  // No counter row exists until the first insert, so an empty table counts as 0 and takes the
  // whole-table read.
  return seq->value_or(0);
}

Error searchEach(sql::Connection& conn, const std::vector<ManifestEntry>& entries,
                 EntryContentIds& contentIds) {
  auto find = conn.prepare("SELECT Id FROM Content WHERE Hash = ?");
  if (!find.ok()) return find.error();
  // Each digest is searched once, however many entries name it.
  std::unordered_map<Blake2bDigest, std::optional<std::int64_t>, DigestHash> searched;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto digest = digestOf(entries[i]);
    if (!digest) continue;
    auto [at, fresh] = searched.try_emplace(*digest);
    if (fresh) {
      find->bindBlob(1, entries[i].hashBuf);
      auto row = find->step();
      if (!row.ok()) return row.error();
      if (*row) at->second = find->columnInt64(0);
      find->reset();
    }
    if (at->second) contentIds.set(i, *at->second);
  }
  return {};
}

// The first eight bytes of a digest as a number that orders as memcmp does.
std::uint64_t leadingBytes(const std::uint8_t* digest) {
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out = out << 8 | digest[i];
  return out;
}

// SQLite orders blobs as memcmp does, after every value of another type.
Error readAlongside(sql::Connection& conn, const std::vector<ManifestEntry>& entries,
                    EntryContentIds& contentIds) {
  // Sorted by their leading bytes first: most comparisons end there.
  std::vector<std::pair<std::uint64_t, const ManifestEntry*>> wanted;
  wanted.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.hashBuf.size() == kDigestBytes) wanted.emplace_back(leadingBytes(e.hashBuf.data()), &e);
  }
  std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::memcmp(a.second->hashBuf.data(), b.second->hashBuf.data(), kDigestBytes) < 0;
  });
  const auto before = [](const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, kDigestBytes) < 0;
  };
  auto rows = conn.prepare("SELECT Hash, Id FROM Content ORDER BY Hash");
  if (!rows.ok()) return rows.error();
  auto next = wanted.begin();
  while (next != wanted.end()) {
    auto more = rows->step();
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (rows->columnType(0) != sql::ColumnType::Blob) continue;
    const auto hash = rows->columnBlobView(0);
    if (hash.size() != kDigestBytes) continue;
    while (next != wanted.end() && before(next->second->hashBuf.data(), hash.data())) ++next;
    for (; next != wanted.end() && !before(hash.data(), next->second->hashBuf.data()); ++next) {
      contentIds.set(static_cast<std::size_t>(next->second - entries.data()),
                     rows->columnInt64(1));
    }
  }
  return {};
}

}  // namespace

Error findStoredContent(sql::Connection& conn, const std::vector<ManifestEntry>& entries,
                        EntryContentIds& contentIds, std::vector<std::uint32_t>& missing) {
  contentIds = EntryContentIds(entries.size());
  const auto given = contentIdsGiven(conn);
  const bool small =
      given && static_cast<std::uint64_t>(*given) <= 2 * static_cast<std::uint64_t>(entries.size());
  if (auto err =
          small ? readAlongside(conn, entries, contentIds) : searchEach(conn, entries, contentIds);
      !err.ok()) {
    return err;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!contentIds.of(i)) missing.push_back(static_cast<std::uint32_t>(i));
  }
  return {};
}

}  // namespace orvod
