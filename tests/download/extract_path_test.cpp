/*
 * Pins the text rules that decide where an archive entry lands below a target directory. No test
 * creates the paths it names. The cleaning rules come first because the containment table uses
 * cleanPath to cross-check isCleanRelativePath. Each failed table row prints its own input.
 */
#include "download/extract_path.h"

#include <gtest/gtest.h>

namespace orvod {
namespace {

TEST(CleanPath, ResolvesLexically) {
  // An unmatched ".." stays in a relative path but vanishes at the root: in "a/../../b" the first
  // ".." uses up "a" and the second remains, giving "../b", while "/../a" gives "/a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},          {"/", "/"},           {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"}, {"a/../b", "b"},     {"a/../../b", "../b"}, {"/../a", "/a"},
      {"../../a", "../../a"}, {"/t/x/../../y", "/y"}, {"a/b/..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(LastPathElement, DropsTrailingSlashes) {
  // The last element is taken as written, not resolved, so "a/.." gives ".." and not ".".
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c.dylib", "c.dylib"}, {"a/b/", "b"}, {"name", "name"},
      {"", "."},                  {"///", "/"},  {"a/..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lastPathElement(in), want) << in;
}

TEST(ContainedEntryPath, KeepsEveryDestinationInsideTheTarget) {
  struct Case {
    const char* target;
    const char* entry;
    const char* want;  // nullptr: refused
  };
  // The wanted value is relative to the target, and an entry is judged by where it ends:
  // "../out/x" joins to "/t/out/x" and gives "x", but "../outer/x" joins to "/t/outer/x", which
  // shares only characters with "/t/out".
  const Case cases[] = {
      {"/t/out", "a/b.txt", "a/b.txt"},
      {"/t/out", "./a//b/", "a/b"},
      {"/t/out", "./", ""},                 // the target itself
      {"/t/out", "a/..", ""},
      {"/t/out", "/abs", "abs"},            // a leading "/" stays below the target
      {"/t/out/", "x", "x"},
      {"/t/out", "../x", nullptr},
      {"/t/out", "a/../../x", nullptr},
      {"/t/out", "..", nullptr},
      {"/t/out", "../outer/x", nullptr},    // a sibling sharing the prefix
      {"/t/out", "../out/x", "x"},          // climbs out and back in
      {"out", "a", "a"},
      {"out", "../x", nullptr},
      {".", "a/b", "a/b"},
      {".", "../a", nullptr},
      {"", "a", "a"},
      {"/", "../etc/x", "etc/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " + " + c.entry);
    Result<std::string> rel = containedEntryPath(c.target, c.entry);
    // The cheap test never passes a name that the cleaning would change.
    if (isCleanRelativePath(c.entry)) {
      EXPECT_EQ(cleanPath(c.entry), c.entry);
    }
    if (c.want == nullptr) {
      ASSERT_FALSE(rel.ok());
      EXPECT_NE(rel.error().message().find(c.entry), std::string::npos) << rel.error().message();
    } else {
      ASSERT_TRUE(rel.ok()) << rel.error().message();
      EXPECT_EQ(*rel, c.want);
    }
  }
}

TEST(ContainedEntryPath, CleanRelativePaths) {
  for (const char* clean : {"a", "a/b.txt", "a/.b/..c/...", "d0/f1.bin"}) {
    EXPECT_TRUE(isCleanRelativePath(clean)) << clean;
  }
  // False does not mean refused: "./a//b/" is not clean either, yet containedEntryPath accepts it
  // as "a/b".
  for (const char* other : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "../a", ".", ".."}) {
    EXPECT_FALSE(isCleanRelativePath(other)) << other;
  }
}

TEST(ContainedEntryPath, RefusalQuotesTheName) {
  // The newline must come out as a backslash and an "n", which keeps the message on one line.
  Result<std::string> rel = containedEntryPath("/t", "../a\nb");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().message(),
            "illegal file path in archive: \"../a\\nb\" is outside the target directory");
}

}  // namespace
}  // namespace orvod
