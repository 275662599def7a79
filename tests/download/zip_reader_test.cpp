#include "download/zip_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "archive_fixture.h"

namespace orvod {
namespace {

using test::ArchiveTest;

std::string pseudoRandom(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The whole entry, read in pieces of `piece` bytes.
Result<std::string> readAll(const ZipReader& zip, std::uint64_t index, std::size_t piece) {
  auto stream = zip.openEntry(index);
  if (!stream.ok()) return stream.error();
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = (*stream)->read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Entries small and large, stored and deflated, read in pieces smaller and
// larger than the reader's buffer and in an order that jumps back and forth
// in the file: every byte as written.
TEST_F(ArchiveTest, ZipReaderGivesEveryEntryWhateverTheReadSizes) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; ++i) {
    files.emplace_back("small/" + std::to_string(i), pseudoRandom(1000 + 997 * i, i));
  }
  files.emplace_back("big/stored.bin", pseudoRandom(3u << 20, 100));
  files.emplace_back("big/text.txt", std::string(5u << 20, 'x') + pseudoRandom(777777, 101));
  for (const auto& [name, data] : files) writeFile(path("src/" + name), data);
  sh("cd src && zip -q -0 -r ../a.zip small big/stored.bin && zip -q -9 ../a.zip big/text.txt");

  auto zip = ZipReader::open(path("a.zip"));
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  std::vector<std::pair<std::string, std::uint64_t>> entries;  // name, index
  for (std::uint64_t i = 0; i < (*zip)->size(); ++i) {
    auto info = (*zip)->entry(i);
    ASSERT_TRUE(info.ok());
    if (!info->isDir) entries.emplace_back(info->name, i);
  }
  ASSERT_EQ(entries.size(), files.size());
  for (std::size_t piece : {std::size_t{7} << 10, std::size_t{600} << 10, std::size_t{4} << 20}) {
    SCOPED_TRACE(piece);
    // Last to first, so that each entry lies before the one read before it.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      auto data = readAll(**zip, it->second, piece);
      ASSERT_TRUE(data.ok()) << it->first << ": " << data.error().message();
      const auto want = std::find_if(files.begin(), files.end(),
                                     [&](const auto& f) { return f.first == it->first; });
      ASSERT_NE(want, files.end());
      EXPECT_TRUE(*data == want->second) << it->first;
    }
  }
}

}  // namespace
}  // namespace orvod
