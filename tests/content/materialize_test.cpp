#include "content/materialize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>

#include "app/service.h"
#include "install_fixture.h"
#include "sys/file_lock.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using test::ServiceFixture;

// Rows as another writer of the shared file makes them: raw DEFLATE through
// Python's zlib and Zstandard frames through the zstd tool, one of them made
// from a pipe so that it records no content size.
constexpr const char* kForeignWriter = R"PY(
import sqlite3, subprocess, sys, zlib
db, work = sys.argv[1], sys.argv[2]
big = b"".join(b"line %d of the deflated file\n" % i for i in range(5000))
zs = b"zstandard payload " * 4000
def deflate(b):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(b) + c.flush()
open(work + "/zs.bin", "wb").write(zs)
framed = subprocess.run(["zstd", "-q", "-c", work + "/zs.bin"], check=True, capture_output=True).stdout
streamed = subprocess.run(["zstd", "-q", "-c"], input=zs, check=True, capture_output=True).stdout
rows = [
    ("plain.txt", 0, b"hello plain", 11),
    ("dir/sub/deflated.txt", 1, deflate(big), len(big)),
    ("z/framed.bin", 2, framed, len(zs)),
    ("z/streamed.bin", 2, streamed, len(zs)),
    ("odd.bin", 3, b"whatever", 8),
    ("bad-deflate.bin", 1, b"\xff\xff\xff\xff", 10),
    ("bad-zstd.bin", 2, b"\x28\xb5\x2f\xfd\x00\x00garbage", 10),
    ("../escape.txt", 0, b"outside", 7),
    ("a/../../escape2.txt", 0, b"outside", 7),
    ("/abs.txt", 0, b"absolute", 8),
]
con = sqlite3.connect(db)
con.execute("INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (7, zeroblob(32), datetime('now'))")
for i, (path, code, data, size) in enumerate(rows):
    con.execute("INSERT INTO Content (Hash, Size, Compression, Data) VALUES (?, ?, ?, ?)",
                (bytes([i]) * 32, size, code, data))
    cid = con.execute("SELECT last_insert_rowid()").fetchone()[0]
    con.execute("INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (7, ?, ?)", (path, cid))
con.commit()
)PY";

// Inserts version `id` with `n` uncompressed files "f<i>.txt" holding "<i>".
void addPlainVersion(ServiceFixture& f, std::int64_t id, int n) {
  std::string sql = "BEGIN; INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (" +
                    std::to_string(id) + ", zeroblob(32), datetime('now'));";
  for (int i = 0; i < n; ++i) {
    const std::string text = std::to_string(i);
    // The random hash is unrelated to the text; it keeps the rows distinct so that the insert is
    // not ignored. That matters because last_insert_rowid() below must name this very row: after
    // an ignored insert it would still hold an older rowid and link the path to the wrong content.
    sql += "INSERT OR IGNORE INTO Content (Hash, Size, Compression, Data) VALUES (randomblob(32), " +
           std::to_string(text.size()) + ", 0, CAST('" + text + "' AS BLOB));";
    sql += "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (" + std::to_string(id) +
           ", 'd" + std::to_string(i % 7) + "/f" + text + ".txt', last_insert_rowid());";
  }
  f.exec(sql + "COMMIT;");
}

// Gives the permission bits, or -1 when stat fails. A missing file therefore cannot pass the 0644
// comparisons below, since -1 with the 0022 bits cleared is still not 0644.
int modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(Materialize, DecodesForeignRowsSkipsBadOnesAndStaysInside) {
  ServiceFixture f;
  test::putFile(f.dir / "writer.py", kForeignWriter);
  test::runShell("python3 " + (f.dir / "writer.py").string() + " " +
                 f.svc->contentDbPath.string() + " " + f.dir.path().string());
  const fs::path target = f.svc->contentCacheDir / "7";

  ::testing::internal::CaptureStderr();
  auto err = materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 7, target);
  // The capture ends before the first assertion that can leave the test, so a failure does not
  // leave stderr redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(test::slurp(target / "plain.txt"), "hello plain");
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + " of the deflated file\n";
  EXPECT_EQ(test::slurp(target / "dir/sub/deflated.txt"), big);
  std::string zs;
  for (int i = 0; i < 4000; ++i) zs += "zstandard payload ";
  EXPECT_EQ(test::slurp(target / "z/framed.bin"), zs);
  EXPECT_EQ(test::slurp(target / "z/streamed.bin"), zs);
  // Group and other write bits are masked out because they depend on the umask of whoever runs the
  // tests: 0664 under umask 002 and 0644 under 022 both compare as 0644.
  EXPECT_EQ(modeOf(target / "plain.txt") & ~0022, 0644 & ~0022);
  EXPECT_EQ(modeOf(target / "dir/sub") & 0700, 0700);

  // abs.txt is looked for inside the target too, where it would land if the leading slash were
  // just dropped; the path is refused, not rewritten.
  for (const char* skipped : {"odd.bin", "bad-deflate.bin", "bad-zstd.bin", "abs.txt"}) {
    EXPECT_FALSE(fs::exists(target / skipped)) << skipped;
  }
  // Seen from contentCacheDir/7, both "../escape.txt" and "a/../../escape2.txt" resolve to the
  // cache directory itself, so that is where an escaped file would show up.
  EXPECT_FALSE(fs::exists(f.svc->contentCacheDir / "escape.txt"));
  EXPECT_FALSE(fs::exists(f.svc->contentCacheDir / "escape2.txt"));
  EXPECT_FALSE(fs::exists(f.svc->baseDir / "escape.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));

  EXPECT_NE(log.find("[orvod] unknown compression 3 for odd.bin\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[orvod] deflate error for bad-deflate.bin: "), std::string::npos) << log;
  EXPECT_NE(log.find("[orvod] zstd error for bad-zstd.bin: "), std::string::npos) << log;
  // Of the ten rows, three have data that cannot be decoded and three have paths outside the
  // target, which leaves four. Skipped rows do not fail the call, and the stamp is still written.
  EXPECT_NE(log.find("[orvod] materialized 4 files to " + target.string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(test::slurp(target / ".materialized"), "7");
  EXPECT_EQ(modeOf(target / ".materialized") & ~0022, 0644 & ~0022);
}

TEST(Materialize, StampDecidesBetweenReuseAndRebuild) {
  ServiceFixture f;
  addPlainVersion(f, 3, 5);
  const fs::path target = f.svc->contentCacheDir / "3";

  // A matching stamp (a trailing line break is fine) is trusted before the
  // database is even looked at.
  test::putFile(target / ".materialized", "3\n");
  // With the database closed, success can come from nothing but the stamp. The empty event list
  // below shows that reuse reports no progress either.
  ASSERT_TRUE(f.svc->db().close().ok());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(
      materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 3, target).ok());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[orvod] content already materialized for version 3"),
            std::string::npos);
  EXPECT_TRUE(f.events().empty());

  // Another version's stamp: without a database that is an error...
  test::putFile(target / ".materialized", "2");
  test::putFile(target / "stray.txt", "left over");
  auto err = materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 3, target);
  EXPECT_EQ(err.message(), "Database not initialized");

  // ...and with one, a rebuild that deletes what was there.
  ASSERT_TRUE(ensureDb(*f.svc).ok());
  ASSERT_TRUE(
      materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 3, target).ok());
  EXPECT_FALSE(fs::exists(target / "stray.txt"));
  EXPECT_EQ(test::slurp(target / "d4/f4.txt"), "4");
  EXPECT_EQ(test::slurp(target / ".materialized"), "3");
}

TEST(Materialize, ReportsEveryTwoHundredFiles) {
  ServiceFixture f;
  addPlainVersion(f, 1, 450);
  ASSERT_TRUE(materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 1,
                                    f.svc->contentCacheDir / "1")
                  .ok());
  std::vector<std::string> messages;
  for (const auto& e : f.events()) {
    EXPECT_EQ(e.stage, "extracting-content");
    messages.push_back(e.message);
  }
  // 450 files give reports at 200 and 400; the remaining 50 end without a message of their own.
  EXPECT_EQ(messages, (std::vector<std::string>{"Извлечение контента на диск",
                                                "Извлечено 200 файлов", "Извлечено 400 файлов"}));
}

// Large stored files, read in slices, between many small ones: the first is
// written by the reading thread beside the writer's, the next through its
// queue meanwhile; a later row whose path cleans to the same file wins.
TEST(Materialize, LargeFilesLandWholeAndTheLastRowForAPathWins) {
  ServiceFixture f;
  const auto fill = [](char c, int bytes) {
    return "CAST(replace(hex(zeroblob(" + std::to_string(bytes) + ")), '00', '" +
           std::string(1, c) + "') AS BLOB)";
  };
  const std::vector<std::tuple<std::string, char, int>> large = {
      {"big/./one.bin", 'a', 5 << 20},
      {"big/one.bin", 'b', 6 << 20},
      {"big/three.bin", 'c', (9 << 19) + 1},
      {"big/two.bin", 'd', 5 << 20},
  };
  std::string sql =
      "BEGIN; INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (1, "
      "zeroblob(32), datetime('now'));";
  for (const auto& [path, c, bytes] : large) {
    sql += "INSERT INTO Content (Hash, Size, Compression, Data) VALUES (randomblob(32), " +
           std::to_string(bytes) + ", 0, " + fill(c, bytes) + ");" +
           "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (1, '" + path +
           "', last_insert_rowid());";
  }
  f.exec(sql + "COMMIT;");
  std::string small = "BEGIN;";
  for (int i = 0; i < 600; ++i) {
    small +=
        "INSERT INTO Content (Hash, Size, Compression, Data) VALUES (randomblob(32), 3000, 0, " +
        fill(static_cast<char>('e' + i % 20), 3000) + ");" +
        "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (1, '" +
        (i % 2 == 0 ? "a" : "c") + "/s" + std::to_string(i) + "', last_insert_rowid());";
  }
  f.exec(small + "COMMIT;");
  const fs::path target = f.svc->contentCacheDir / "1";
  ASSERT_TRUE(
      materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 1, target).ok());

  EXPECT_TRUE(test::slurp(target / "big/one.bin") == std::string(6 << 20, 'b'));
  EXPECT_TRUE(test::slurp(target / "big/three.bin") == std::string((9 << 19) + 1, 'c'));
  EXPECT_TRUE(test::slurp(target / "big/two.bin") == std::string(5 << 20, 'd'));
  for (int i = 0; i < 600; ++i) {
    const std::string rel = std::string(i % 2 == 0 ? "a" : "c") + "/s" + std::to_string(i);
    ASSERT_EQ(test::slurp(target / rel), std::string(3000, static_cast<char>('e' + i % 20))) << rel;
  }
  EXPECT_EQ(test::slurp(target / ".materialized"), "1");
}

TEST(Materialize, CancelLeavesNoStampAndNextCallStartsAfresh) {
  ServiceFixture f;
  addPlainVersion(f, 1, 450);
  const fs::path target = f.svc->contentCacheDir / "1";
  // Cancelling from the progress event stops the run at a known point, with 200 of the 450 files
  // reported and the rest outstanding.
  f.onEvent = [&](const ProgressPayload& p) {
    if (p.message == "Извлечено 200 файлов") f.svc->ops().cancel();
  };
  {
    OperationScope op(f.svc->ops());
    EXPECT_EQ(
        materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 1, target),
        errAborted());
  }
  EXPECT_FALSE(fs::exists(target / ".materialized"));
  test::putFile(target / "stray.txt", "x");

  // Without this the second run would cancel itself at 200 files as well. It gets its own
  // OperationScope, and its success shows that the earlier cancel does not carry over.
  f.onEvent = nullptr;
  OperationScope op(f.svc->ops());
  ASSERT_TRUE(
      materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 1, target).ok());
  EXPECT_FALSE(fs::exists(target / "stray.txt"));
  EXPECT_EQ(test::slurp(target / "d1/f449.txt"), "449");
}

TEST(Materialize, ConcurrentCallsForOneTargetRunOneAfterTheOther) {
  ServiceFixture f;
  addPlainVersion(f, 1, 300);
  const fs::path target = f.svc->contentCacheDir / "1";
  Error a, b;
  std::thread t1([&] {
    a = materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 1, target);
  });
  std::thread t2([&] {
    b = materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 1, target);
  });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.ok()) << a.message();
  EXPECT_TRUE(b.ok()) << b.message();
  // Each real write sends this message once, so a count of 1 means that the later call waited and
  // then found the finished tree.
  int starts = 0;
  for (const auto& e : f.events()) starts += e.message == "Извлечение контента на диск";
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(test::slurp(target / "d6/f293.txt"), "293");
}

// Another daemon on the same base directory that writes the target holds its
// lock file: a call waits for it, a cancel ends the wait, and once the lock
// is let go the call writes the tree. No lock file stays behind.
TEST(Materialize, WaitsWhileAnotherProcessWritesTheTarget) {
  ServiceFixture f;
  addPlainVersion(f, 1, 50);
  const fs::path target = f.svc->contentCacheDir / "1";
  const fs::path lockPath = materializeLockPath(target);
  fs::create_directories(f.svc->contentCacheDir);
  std::optional<TransientLock> other;
  // ASSERT macros return from the function they stand in, so this lambda has to return void, and a
  // failure in it ends the lambda and not the test.
  auto holdLock = [&] {
    auto taken = TransientLock::take(lockPath, [] { return Error::make("held elsewhere"); });
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    other.emplace(std::move(*taken));
  };
  auto started = [&] {
    for (const auto& e : f.events()) {
      if (e.message == "Извлечение контента на диск") return true;
    }
    return false;
  };
  auto materialize = [&] {
    OperationScope op(f.svc->ops());
    return materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 1, target);
  };

  holdLock();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.svc->ops().cancel();
  });
  // The cancel ends the wait but `other` still holds the lock, so the second half of the test
  // starts with the target already taken.
  EXPECT_EQ(materialize(), errAborted());
  canceller.join();
  EXPECT_FALSE(started());

  // Written by the thread and read after join(), which makes the plain variable sufficient.
  Error result;
  std::thread t([&] { result = materialize(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(started()) << "wrote while another process held the target";
  // Releasing the lock is what lets the waiting thread go on; joining before this would hang the
  // test.
  other.reset();
  t.join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(test::slurp(target / "d6/f48.txt"), "48");
  EXPECT_TRUE(fs::exists(target / ".materialized"));
  EXPECT_FALSE(fs::exists(lockPath));
}

}  // namespace
}  // namespace orvod
