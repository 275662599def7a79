// Small fixtures for the content store tests: the support library's
// temporary directory, scoped environment and sqlite3 command-line tool, and
// the content test data.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "content/blake2b.h"
#include "content/bytes.h"
#include "content/manifest_text.h"

#include "support/scoped_env.h"
#include "support/sqlite_cli.h"
#include "support/temp_dir.h"

namespace orvod::test {

inline std::filesystem::path contentTestData(const std::string& name) {
  return std::filesystem::path(ORVOD_TEST_DATA) / "content_db" / name;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A digest of 32 bytes of `fill`, and a manifest entry naming it at `path`.
inline Blake2bDigest filledDigest(std::uint8_t fill) {
  Blake2bDigest out;
  out.fill(fill);
  return out;
}

inline ManifestEntry entryNaming(std::string path, std::uint8_t fill) {
  const Blake2bDigest d = filledDigest(fill);
  return {.path = std::move(path), .hashBuf = {d.begin(), d.end()}};
}

// What lstat() says of `p`; a failure fails the test.
inline struct stat statOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

}  // namespace orvod::test
