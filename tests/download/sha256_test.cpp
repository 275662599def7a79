/*
 * Hashes one large patterned file and one empty file with sha256File and compares the hex digests
 * with those of the system's sha256sum, then checks that a path that cannot be opened or read
 * yields an error instead of a digest.
 */
#include "download/sha256.h"

#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace orvod {
namespace {

using Sha256Test = test::ArchiveTest;

TEST_F(Sha256Test, MatchesTheSystemTool) {
  std::string big;
  // The pattern repeats every 251 bytes, a prime, so power-of-two blocks swapped or read twice
  // would change the digest.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 31 % 251);  // spans reads
  writeFile(path("big"), big);
  writeFile(path("empty"), "");
  // One digest per line, in argument order, without the file names.
  sh("sha256sum big empty | cut -c1-64 > sums");
  const std::string sums = readFile(path("sums"));

  Result<Sha256Digest> bigDigest = sha256File(path("big"));
  Result<Sha256Digest> emptyDigest = sha256File(path("empty"));
  ASSERT_TRUE(bigDigest.ok() && emptyDigest.ok());
  EXPECT_EQ(sha256Hex(*bigDigest) + "\n" + sha256Hex(*emptyDigest) + "\n", sums);
  EXPECT_EQ(sha256Hex(*emptyDigest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Sha256Test, OpenAndReadErrorsGiveNoDigest) {
  Result<Sha256Digest> missing = sha256File(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);

  Result<Sha256Digest> dir = sha256File(root_);  // opens, but reading fails
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(dir.error().is(ErrorKind::Io));
}

}  // namespace
}  // namespace orvod
