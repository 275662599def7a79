// Materializing an update from the files of the previous version's tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/service.h"
#include "content/early_takes.h"
#include "content/materialize.h"
#include "content/older_tree.h"
#include "content/tree_reuse.h"
#include "content/tree_sizes.h"
#include "content_test_util.h"
#include "install_fixture.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"
#include "sys/file_clone.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using test::ServiceFixture;

constexpr int kFiles = 450;  // enough for two progress reports

// Version 1 names "d<i%7>/f<i>.bin" with content row i (random bytes of a
// few KiB); version 2 names the same paths and rows except that the first
// `changed` files get new rows, and "gone.bin" / "new.bin" swap places.
void addVersions(ServiceFixture& f, int changed) {
  std::string sql = "BEGIN;";
  auto content = [&](int id) {
    const std::string size = std::to_string(1000 + (id * 37) % 4000);
    sql += "INSERT INTO Content (Id, Hash, Size, Compression, Data) VALUES (" + std::to_string(id) +
           ", randomblob(32), " + size + ", 0, randomblob(" + size + "));";
  };
  auto name = [&](int version, const std::string& path, int id) {
    sql += "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (" +
           std::to_string(version) + ", '" + path + "', " + std::to_string(id) + ");";
  };
  for (int v = 1; v <= 2; ++v) {
    sql += "INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (" + std::to_string(v) +
           ", randomblob(32), datetime('now', '" + std::to_string(v - 2) + " minutes'));";
  }
  for (int i = 0; i < kFiles + 2 + changed; ++i) content(i);
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
    name(1, path, i);
    name(2, path, i < changed ? kFiles + 2 + i : i);
  }
  name(1, "gone.bin", kFiles);
  name(2, "new.bin", kFiles + 1);
  f.exec(sql + "COMMIT;");
}

// The start of a transaction making versions 1 and 2 (2 used last) and
// content rows `firstRow` to `lastRow` of 100 random bytes each.
std::string twoVersionsWithRows(int firstRow, int lastRow) {
  std::string sql = "BEGIN;";
  for (int v = 1; v <= 2; ++v) {
    sql += "INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (" + std::to_string(v) +
           ", randomblob(32), datetime('now', '" + std::to_string(v - 2) + " minutes'));";
  }
  for (int id = firstRow; id <= lastRow; ++id) {
    sql += "INSERT INTO Content (Id, Hash, Size, Compression, Data) VALUES (" + std::to_string(id) +
           ", randomblob(32), 100, 0, randomblob(100));";
  }
  return sql;
}

// Every regular file under `root` by relative path, with its bytes.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = test::slurp(e.path());
  }
  return files;
}

std::vector<std::string> messages(const ServiceFixture& f) {
  std::vector<std::string> out;
  for (const auto& e : f.events()) out.push_back(e.message);
  return out;
}

// How files are placed in `dir`'s file system: a clone or a hard link.
PlacedBy placementIn(const fs::path& dir) {
  test::putFile(dir / "probe.src", "probe");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  auto placed = cloneOrLinkAt(AT_FDCWD, (dir / "probe.src").string(), fd, "probe.dst");
  ::close(fd);
  EXPECT_TRUE(placed.ok()) << placed.error().message();
  fs::remove(dir / "probe.src");
  fs::remove(dir / "probe.dst");
  return placed.ok() ? *placed : PlacedBy::HardLink;
}

// Files the log says were taken from the old tree, cloned or linked.
int reusedIn(const std::string& log) {
  const auto at = log.find("reused from version ");
  long long version = 0, cloned = 0, linked = 0;
  if (at == std::string::npos ||
      std::sscanf(log.c_str() + at, "reused from version %lld: %lld cloned, %lld linked", &version,
                  &cloned, &linked) != 3) {
    return -1;
  }
  return static_cast<int>(cloned + linked);
}

class TreeReuseTest : public ::testing::Test {
 protected:
  Error materialize(std::int64_t version, const fs::path& target, bool reuse = true,
                    EarlyTakesSlot* early = nullptr) {
    return materializeAllContent(f_.svc->ops(), f_.svc->db(), f_.svc->materializeLocks(), version,
                                 target, reuse ? cache_ : fs::path(), early);
  }
  fs::path tree(std::int64_t version) const { return cache_ / std::to_string(version); }
  // A file to take early: its path (the older tree's too) and content row.
  struct Named {
    std::string path;
    std::int64_t contentId = 0;
  };
  // Early takes for `version` from the tree a write-out of it would take
  // files from, of `files`, run to their end.
  std::unique_ptr<EarlyTakes> takeEarly(std::int64_t version, const fs::path& target,
                                        const std::vector<Named>& files) {
    auto lease = f_.svc->db().get()->acquire();
    EXPECT_TRUE(lease.ok());
    auto source = OlderTree::read(**lease, version, cache_);
    EXPECT_TRUE(source.ok() && *source);
    if (!source.ok() || !*source) return nullptr;
    std::vector<EarlyTakes::Shared> shared;
    for (std::size_t i = 0; i < (*source)->rowCount(); ++i) {
      const auto row = (*source)->row(i);
      for (const Named& file : files) {
        if (file.path == row.path) shared.push_back({i, file.contentId});
      }
    }
    EXPECT_EQ(shared.size(), files.size());
    auto early = std::make_unique<EarlyTakes>(f_.svc->ops(), version, target, std::move(**source),
                                              std::move(shared), &f_.svc->trash());
    early->wait();
    return early;
  }

  ServiceFixture f_;
  const fs::path cache_ = f_.svc->contentCacheDir;
};

TEST_F(TreeReuseTest, UpdateSharesUnchangedFilesAndMatchesAFreshWrite) {
  const int changed = kFiles / 100 + 1;
  addVersions(f_, changed);
  ASSERT_TRUE(materialize(1, tree(1)).ok());
  f_.clearEvents();
  ASSERT_TRUE(materialize(2, tree(2)).ok());
  const auto reusedEvents = messages(f_);
  f_.clearEvents();
  const fs::path fresh = f_.dir / "fresh";
  ASSERT_TRUE(materialize(2, fresh, false).ok());

  EXPECT_EQ(reusedEvents, messages(f_));
  const auto expected = treeOf(fresh);
  ASSERT_EQ(expected.size(), kFiles + 2u);  // with the stamp
  EXPECT_TRUE(treeOf(tree(2)) == expected);
  EXPECT_FALSE(fs::exists(tree(2) / "gone.bin"));
  for (const auto& [rel, bytes] : expected) {
    EXPECT_EQ(test::statOf(tree(2) / rel).st_mode, test::statOf(fresh / rel).st_mode) << rel;
  }

  const PlacedBy placement = placementIn(f_.dir.path());
  if (placement == PlacedBy::Clone) {
    GTEST_SKIP() << "this file system clones files: they share extents, not inodes, and the "
                    "sharing is not visible through stat";
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
    const bool shared = test::statOf(tree(1) / rel).st_ino == test::statOf(tree(2) / rel).st_ino;
    EXPECT_EQ(shared, i >= changed) << rel;
  }
}

// The older version's rows are matched to the new one's in the database's
// order of paths, byte by byte: paths beyond ASCII sort after '~' there, and
// a path that is another one's prefix sorts before it.
TEST_F(TreeReuseTest, PathsBeyondAsciiAndPrefixesAreMatched) {
  const std::vector<std::string> paths = {
      "Z.bin", "a.bin",          "a.bin2",           "a/b.bin",     "a-b.bin",
      "~.bin", "\xc3\xa9/x.bin", "\xe2\x82\xac.bin", "\xc3\x80.bin"};
  std::string sql = twoVersionsWithRows(0, static_cast<int>(paths.size()));
  // Version 2 changes the row of "a.bin" only.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (int v = 1; v <= 2; ++v) {
      const std::size_t id = v == 2 && paths[i] == "a.bin" ? paths.size() : i;
      sql += "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (" +
             std::to_string(v) + ", '" + paths[i] + "', " + std::to_string(id) + ");";
    }
  }
  f_.exec(sql + "COMMIT;");
  ASSERT_TRUE(materialize(1, tree(1)).ok());
  ASSERT_TRUE(materialize(2, tree(2)).ok());
  const fs::path fresh = f_.dir / "fresh";
  ASSERT_TRUE(materialize(2, fresh, false).ok());
  EXPECT_TRUE(treeOf(tree(2)) == treeOf(fresh));
  if (placementIn(f_.dir.path()) == PlacedBy::Clone) {
    GTEST_SKIP() << "this file system clones files: the sharing is not visible through stat";
  }
  for (const auto& rel : paths) {
    const bool shared = test::statOf(tree(1) / rel).st_ino == test::statOf(tree(2) / rel).st_ino;
    EXPECT_EQ(shared, rel != "a.bin") << rel;
  }
}

// A path stored as a BLOB, which SQLite orders after every text, is left out
// of the older tree's rows, which stay in byte order for the walks and
// searches of them: its file is written, and the tree comes out the same.
TEST_F(TreeReuseTest, APathStoredAsABlobIsNeverLent) {
  std::string sql = twoVersionsWithRows(1, 3);
  sql +=
      "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (1, 'b.bin', 1), "
      "(1, CAST('a.bin' AS BLOB), 2), (1, 'c.bin', 3), (2, 'a.bin', 2), (2, 'b.bin', 1), "
      "(2, 'c.bin', 3);";
  f_.exec(sql + "COMMIT;");
  ASSERT_TRUE(materialize(1, tree(1)).ok());
  const auto oldTree = treeOf(tree(1));
  {
    auto lease = f_.svc->db().get()->acquire();
    ASSERT_TRUE(lease.ok());
    auto older = OlderTree::read(**lease, 2, cache_);
    ASSERT_TRUE(older.ok() && *older);
    ASSERT_EQ((*older)->rowCount(), 2u);
    EXPECT_EQ((*older)->rowAt("c.bin"), std::optional<std::size_t>(1));
    EXPECT_EQ((*older)->rowAt("a.bin"), std::nullopt);
  }
  ASSERT_TRUE(materialize(2, tree(2)).ok());
  const fs::path fresh = f_.dir / "fresh";
  ASSERT_TRUE(materialize(2, fresh, false).ok());
  EXPECT_TRUE(treeOf(tree(2)) == treeOf(fresh));
  EXPECT_TRUE(treeOf(tree(1)) == oldTree);
}

// Files taken early, while an update downloads, are found in place by its
// write-out: the tree, its progress reports and the old tree come out as
// without them. An early file whose path the write-out writes after all
// (its row changed) is removed first, never written through, and one that
// no row names is removed.
TEST_F(TreeReuseTest, EarlyTakesAreFoundInPlaceAndTheTreeIsTheSame) {
  const int changed = kFiles / 100 + 1;
  addVersions(f_, changed);
  ASSERT_TRUE(materialize(1, tree(1)).ok());
  const auto oldTree = treeOf(tree(1));
  const fs::path fresh = f_.dir / "fresh";
  f_.clearEvents();
  ASSERT_TRUE(materialize(2, fresh, false).ok());
  const auto freshEvents = messages(f_);

  std::vector<Named> files;
  for (int i = 0; i < kFiles; ++i) {
    // The first `changed` ones with the old rows: a stale plan.
    files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin", i});
  }
  files.push_back({"gone.bin", kFiles});
  EarlyTakesSlot slot;
  slot.put(takeEarly(2, tree(2), files));
  ASSERT_TRUE(fs::is_directory(EarlyTakes::earlyDirOf(tree(2))));
  f_.clearEvents();
  ::testing::internal::CaptureStderr();
  const Error err = materialize(2, tree(2), true, &slot);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_NE(log.find("found " + std::to_string(kFiles + 1) + " files taken early from version 1"),
            std::string::npos)
      << log;
  EXPECT_EQ(messages(f_), freshEvents);
  EXPECT_TRUE(treeOf(tree(2)) == treeOf(fresh));
  EXPECT_FALSE(fs::exists(tree(2) / "gone.bin"));
  EXPECT_FALSE(fs::exists(EarlyTakes::earlyDirOf(tree(2))));
  EXPECT_TRUE(treeOf(tree(1)) == oldTree);
  if (placementIn(f_.dir.path()) == PlacedBy::HardLink) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
      const bool shared = test::statOf(tree(1) / rel).st_ino == test::statOf(tree(2) / rel).st_ino;
      EXPECT_EQ(shared, i >= changed) << rel;
    }
  }
}

// A row whose path cleans to that of a file taken early comes first
// ("x/./a.bin" sorts before "x/a.bin"): the early file is removed before
// that row is written, never written through into the older tree.
TEST_F(TreeReuseTest, AFileTakenEarlyIsNeverWrittenThroughByARowComingToItsPath) {
  std::string sql = twoVersionsWithRows(1, 4);
  sql +=
      "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (1, 'x/a.bin', 1), "
      "(1, 'y.bin', 2), (2, 'x/./a.bin', 3), (2, 'x/a.bin', 4), (2, 'y.bin', 2);";
  f_.exec(sql + "COMMIT;");
  ASSERT_TRUE(materialize(1, tree(1)).ok());
  const auto oldTree = treeOf(tree(1));
  const fs::path fresh = f_.dir / "fresh";
  ASSERT_TRUE(materialize(2, fresh, false).ok());

  EarlyTakesSlot slot;
  // Taken with the row "x/a.bin" had in version 1: a stale plan.
  slot.put(takeEarly(2, tree(2), {{"x/a.bin", 1}, {"y.bin", 2}}));
  ASSERT_TRUE(materialize(2, tree(2), true, &slot).ok());
  EXPECT_TRUE(treeOf(tree(2)) == treeOf(fresh));
  EXPECT_TRUE(treeOf(tree(1)) == oldTree);
}

// Early takes that the write-out does not adopt leave nothing behind: those
// for another target, and those stopped by a cancel before the write-out.
TEST_F(TreeReuseTest, EarlyTreesNotAdoptedAreDiscarded) {
  addVersions(f_, 1);
  ASSERT_TRUE(materialize(1, tree(1)).ok());
  const fs::path fresh = f_.dir / "fresh";
  ASSERT_TRUE(materialize(2, fresh, false).ok());
  const std::vector<Named> files = {{"d3/f3.bin", 3}, {"d4/f4.bin", 4}};

  EarlyTakesSlot slot;
  slot.put(takeEarly(2, f_.dir / "elsewhere", files));
  ASSERT_TRUE(materialize(2, tree(2), true, &slot).ok());
  f_.svc->trash().drain();
  EXPECT_FALSE(fs::exists(EarlyTakes::earlyDirOf(f_.dir / "elsewhere")));
  EXPECT_TRUE(treeOf(tree(2)) == treeOf(fresh));

  {
    OperationScope op(f_.svc->ops());
    f_.svc->ops().cancel();
    auto stopped = takeEarly(3, tree(3), files);
    ASSERT_TRUE(fs::is_directory(EarlyTakes::earlyDirOf(tree(3))));
    EXPECT_TRUE(fs::is_empty(EarlyTakes::earlyDirOf(tree(3))));
    slot.put(std::move(stopped));
    const EarlyTakesSlot::Scope scope(slot);
  }
  f_.svc->trash().drain();
  EXPECT_FALSE(fs::exists(EarlyTakes::earlyDirOf(tree(3))));
}

// Files of the old tree that cannot be trusted, or cannot be linked, are
// written from the database and the install goes on.
TEST_F(TreeReuseTest, UntrustworthyOrUnlinkableFilesAreWrittenFromTheDatabase) {
  addVersions(f_, 0);
  ASSERT_TRUE(materialize(1, tree(1)).ok());
  const fs::path fresh = f_.dir / "fresh";
  ASSERT_TRUE(materialize(2, fresh, false).ok());
  const struct stat stamp = test::statOf(tree(1) / kMaterializedStamp);
  const timespec later[2] = {{stamp.st_mtim.tv_sec + 10, 0}, {stamp.st_mtim.tv_sec + 10, 0}};

  const auto rel = [](int i) {
    return "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
  };
  // The first files, met before any file is taken, and the last ones, met
  // once files are only linked.
  for (const int first : {0, kFiles - 4}) {
    // Same size, other bytes, modified after the stamp.
    const fs::path altered = tree(1) / rel(first);
    std::string bytes = test::slurp(altered);
    for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
    test::putFile(altered, bytes);
    ASSERT_EQ(::utimensat(AT_FDCWD, altered.c_str(), later, 0), 0);
    // Modified after the stamp with the same bytes: still not trusted.
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree(1) / rel(first + 1)).c_str(), later, 0), 0);
    // Removed, and replaced by a symbolic link to a file with the right bytes.
    fs::remove(tree(1) / rel(first + 2));
    fs::remove(tree(1) / rel(first + 3));
    fs::create_symlink(fresh / rel(first + 3), tree(1) / rel(first + 3));
  }

  ::testing::internal::CaptureStderr();
  const Error err = materialize(2, tree(2));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(treeOf(tree(2)) == treeOf(fresh));
  for (const int first : {0, kFiles - 4}) {
    for (const int i : {first, first + 1, first + 3}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree(2) / rel(i)))) << rel(i);
      EXPECT_NE(test::statOf(tree(2) / rel(i)).st_ino, test::statOf(tree(1) / rel(i)).st_ino)
          << rel(i);
    }
  }
  // None of them counts as a failure to clone or link.
  EXPECT_NE(log.find(" 0 failed"), std::string::npos) << log;
  EXPECT_EQ(reusedIn(log), kFiles - 8) << log;
}

// The old tree on another file system: every clone and link fails (other
// device) and every file is written instead.
TEST_F(TreeReuseTest, ClonesAndLinksAcrossDevicesFallBackToWriting) {
  const fs::path shm = "/dev/shm";
  struct stat shmStat {
  }, cacheStat{};
  if (::stat(shm.c_str(), &shmStat) != 0 || ::stat(f_.dir.path().c_str(), &cacheStat) != 0 ||
      shmStat.st_dev == cacheStat.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  test::TempDir elsewhere;
  const fs::path away = shm / elsewhere.path().filename();
  addVersions(f_, 1);
  ASSERT_TRUE(materialize(1, away).ok());
  fs::create_directories(cache_);
  fs::create_directory_symlink(away, tree(1));
  const fs::path fresh = f_.dir / "fresh";
  ASSERT_TRUE(materialize(2, fresh, false).ok());

  ::testing::internal::CaptureStderr();
  const Error err = materialize(2, tree(2));
  const std::string log = ::testing::internal::GetCapturedStderr();
  fs::remove_all(away);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(treeOf(tree(2)) == treeOf(fresh));
  EXPECT_NE(log.find("reused from version 1: 0 cloned, 0 linked, " + std::to_string(kFiles - 1) +
                     " failed"),
            std::string::npos)
      << log;
}

// The sizes of the old tree's rows come from the file kept beside it, and
// from the database when that file is of no use. Either way a file is taken
// only when it has its row's size.
TEST_F(TreeReuseTest, RowSizesComeFromTheTreesFileOrTheDatabase) {
  addVersions(f_, 0);
  const fs::path fresh = f_.dir / "fresh";
  ASSERT_TRUE(materialize(2, fresh, false).ok());
  const fs::path sizes = treeSizesPath(tree(1));
  const auto rewrite = [&](std::int64_t version, std::int64_t rowsBump) {
    auto kept = TreeSizes::load(tree(1), 1);
    ASSERT_TRUE(kept);
    if (rowsBump != 0) kept->add(5, *kept->of(5) + rowsBump);
    ASSERT_TRUE(kept->save(tree(1), version).ok());
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    int reused;
  };
  const Case cases[] = {
      {"as written", [] {}, kFiles},
      {"missing", [&] { fs::remove(sizes); }, kFiles},
      {"cut short", [&] { fs::resize_file(sizes, fs::file_size(sizes) - 1); }, kFiles},
      {"of another version", [&] { rewrite(2, 0); }, kFiles},
      // Believed over the row, so the file, of the row's size, is written.
      {"with another size for one row", [&] { rewrite(1, 1); }, kFiles - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::int64_t v : {1, 2}) {
      fs::remove_all(tree(v));
      fs::remove(treeSizesPath(tree(v)));
    }
    ASSERT_TRUE(materialize(1, tree(1)).ok());
    ASSERT_TRUE(fs::is_regular_file(sizes));
    c.spoil();
    ::testing::internal::CaptureStderr();
    const Error err = materialize(2, tree(2));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(treeOf(tree(2)) == treeOf(fresh));
    EXPECT_EQ(reusedIn(log), c.reused) << log;
    // The new tree's own file, for the update after it.
    auto written = TreeSizes::load(tree(2), 2);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->count(), kFiles + 1u);
    EXPECT_EQ(written->of(5), fs::file_size(tree(2) / "d5/f5.bin"));
  }
}

TEST(TreeSizes, KeepsAnyIdsAndSizesAndRefusesTrailingBytes) {
  test::TempDir d;
  const fs::path tree = d / "7";
  TreeSizes sizes;
  sizes.add(-3, 5);
  sizes.add(0, 4);
  sizes.add(1, 0);
  sizes.add(2, 1);
  sizes.add(std::int64_t{1} << 40, (std::int64_t{1} << 50) + 3);
  sizes.add(INT64_MAX, INT64_MAX);
  ASSERT_TRUE(sizes.save(tree, 7).ok());
  auto back = TreeSizes::load(tree, 7);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count(), 6u);
  EXPECT_EQ(back->of(-3), 5);
  EXPECT_EQ(back->of(0), 4);
  EXPECT_EQ(back->of(1), 0);
  EXPECT_EQ(back->of(2), 1);
  EXPECT_EQ(back->of(std::int64_t{1} << 40), (std::int64_t{1} << 50) + 3);
  EXPECT_EQ(back->of(INT64_MAX), INT64_MAX);
  EXPECT_FALSE(back->of(3));
  EXPECT_FALSE(TreeSizes::load(tree, 8));
  test::putFile(treeSizesPath(tree), test::slurp(treeSizesPath(tree)) + "x");
  EXPECT_FALSE(TreeSizes::load(tree, 7));
}

// Ids close together, as a tree's are, with holes where an update changed
// files, and one id added twice: found by the table, missing ones not at all,
// as added and as read back from the file.
TEST(TreeSizes, IdsCloseTogetherAreFoundAndHolesAreNot) {
  test::TempDir d;
  const fs::path tree = d / "3";
  TreeSizes sizes;
  for (std::int64_t id = -2; id <= 300; ++id) {
    if (id % 7 != 0) sizes.add(id, 1000 + id);
  }
  sizes.add(5, 77);  // the later size stays
  ASSERT_TRUE(sizes.save(tree, 3).ok());
  auto loaded = TreeSizes::load(tree, 3);
  ASSERT_TRUE(loaded);
  for (const TreeSizes* s : {&sizes, &*loaded}) {
    EXPECT_EQ(s->count(), 260u);
    for (std::int64_t id = -10; id <= 310; ++id) {
      const auto got = s->of(id);
      if (id < -2 || id > 300 || id % 7 == 0) {
        EXPECT_FALSE(got) << id;
      } else {
        EXPECT_EQ(got, id == 5 ? 77 : 1000 + id) << id;
      }
    }
    EXPECT_FALSE(s->of(INT64_MIN));
    EXPECT_FALSE(s->of(INT64_MAX));
  }
}

// A cancelled reusing rebuild leaves no stamp; the next one is complete.
TEST_F(TreeReuseTest, CancelledReuseLeavesNoStamp) {
  addVersions(f_, 3);
  ASSERT_TRUE(materialize(1, tree(1)).ok());
  f_.onEvent = [&](const ProgressPayload& p) {
    if (p.message == "Извлечено 200 файлов") f_.svc->ops().cancel();
  };
  {
    OperationScope op(f_.svc->ops());
    EXPECT_EQ(materialize(2, tree(2)), errAborted());
  }
  EXPECT_FALSE(fs::exists(tree(2) / kMaterializedStamp));
  f_.onEvent = nullptr;
  const fs::path fresh = f_.dir / "fresh";
  ASSERT_TRUE(materialize(2, fresh, false).ok());
  OperationScope op(f_.svc->ops());
  ASSERT_TRUE(materialize(2, tree(2)).ok());
  EXPECT_TRUE(treeOf(tree(2)) == treeOf(fresh));
}

}  // namespace
}  // namespace orvod
