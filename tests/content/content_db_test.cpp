/*
 * Checks the content database from opening to culling, using real SQLite files in temporary
 * directories. The fixture opens a service's database and inserts rows straight through SQL, so a
 * test can stage ages, shared content and half-finished versions, then call the function under
 * test and read the tables back. Tests of opening build their own services instead, because they
 * need a particular environment variable, a file already in place or a path that fails. A manifest
 * hash of 32 zero bytes marks a version whose install is still under way. Files written by the
 * sqlite command line are the yardstick for the schema and for compatibility.
 */
#include "content/content_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "content_test_util.h"
#include "sql/db.h"
#include "sql/db_pool.h"
#include "sql/db_slot.h"

namespace orvod {
namespace {

using RawBytes = std::vector<std::uint8_t>;

// Builds a 32-byte digest that is zero except at its two ends, which gives distinct hashes that
// stay readable in a failure message. bytes32(0xA1, 0xFE) is A1, thirty zero bytes, then FE. With
// both arguments zero the result equals the mark of a version under way, so a row meant to be
// found by its hash needs a non-zero one.
RawBytes bytes32(std::uint8_t first, std::uint8_t last = 0) {
  RawBytes b(32, 0);
  b.front() = first;
  b.back() = last;
  return b;
}

// The bool indexes the table of alphabets as 0 or 1, and each byte gives its high digit first:
// 0x5A becomes "5A", or "5a" with upper false. The lookup tests use both cases, since callers may
// pass either.
std::string hex(const RawBytes& b, bool upper = true) {
  static const char* digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (auto c : b) {
    out += digits[upper][c >> 4];
    out += digits[upper][c & 15];
  }
  return out;
}

// A path that cannot be opened yields an empty string rather than an error, so a missing test data
// file shows up later as missing tables or rows, not here.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collapses white space and drops it around "(", ")" and ",".
std::string normalizeSql(const std::string& sql) {
  // The work takes two passes: the first turns each run of white space into one blank and drops
  // leading ones, the second removes blanks next to punctuation. "a  ( b , c )" becomes "a ( b , c
  // )" and then "a(b,c)". Quoted text is treated the same way, and one trailing blank may survive.
  std::string collapsed;
  for (char c : sql) {
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 127 can have.
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (space && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += space ? ' ' : c;
  }
  std::string out;
  auto punct = [](char c) { return c == '(' || c == ')' || c == ','; };
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    const char c = collapsed[i];
    // Looks back at the output and ahead at the input, so a blank goes whichever side of it the
    // punctuation is on. Checking that out is not empty and that i + 1 is in range keeps both
    // looks within the strings.
    if (c == ' ' && ((!out.empty() && punct(out.back())) ||
                     (i + 1 < collapsed.size() && punct(collapsed[i + 1])))) {
      continue;
    }
    out += c;
  }
  return out;
}

// True for "dddd-dd-dd dd:dd:dd" with d a digit.
bool looksLikeSqliteDatetime(const std::string& text) {
  // Checks the shape only, not the calendar: "1999-13-45 99:99:99" passes. Comparing the sizes
  // first is what allows text[i] to be read for each position of the shape.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                        : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The schema objects of a database, keyed by name, with the SQL white space
// normalised so that two tools' layouts of the same schema compare equal.
std::map<std::string, std::string> schemaOf(const std::filesystem::path& db) {
  // Replacing char(10) with a blank keeps each object on one output line, which the line-by-line
  // reading below depends on. Objects named sqlite_ are left out because SQLite creates them
  // itself. The name is the second field, after the type.
  const std::string out = test::runSqliteCli(
      db,
      ".mode list\n.separator \"|\" \"\\n\"\n"
      "SELECT type, name, tbl_name, replace(sql, char(10), ' ') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' ORDER BY name;\n");
  std::map<std::string, std::string> objects;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string norm = normalizeSql(line);
    // In "table|Content|Content|CREATE ..." nameStart is 6 and the key is "Content". The value
    // keeps the entire normalised line, so a different type or owning table is noticed as well as
    // different SQL. A line without a bar makes npos + 1 wrap to 0 and becomes its own key, so
    // stray output appears as an extra object.
    const auto nameStart = line.find('|') + 1;
    objects[line.substr(nameStart, line.find('|', nameStart) - nameStart)] = norm;
  }
  return objects;
}

// Gives each test a fresh directory and an opened database below it. The insert helpers bypass the
// functions under test, take a lease for the length of one call, and report a failed statement as
// a test failure at the helper's own line.
class ContentDbTest : public ::testing::Test {
 protected:
  // The directory "base" does not exist yet, so opening has to create it. A failed ASSERT here
  // keeps the test body from running against a null database handle.
  void SetUp() override {
    svc_ = newService(dir_ / "base", nullptr);
    ASSERT_TRUE(ensureDb(*svc_).ok());
  }

  // The checks are EXPECT rather than ASSERT because the ASSERT macros return without a value and
  // so do not compile in a function that returns a lease.
  sql::Lease lease() {
    auto db = requireDb(svc_->db());
    EXPECT_TRUE(db.ok());
    auto l = (*db)->acquire();
    EXPECT_TRUE(l.ok());
    return std::move(*l);
  }

  // A version row as an install leaves it; `lastUsed` is a datetime()
  // modifier such as "-40 days", or with `rawLastUsed` the stored text.
  std::int64_t addVersion(const RawBytes& hash, const std::optional<RawBytes>& zipHash,
                          const std::string& lastUsed, bool rawLastUsed = false) {
    auto l = lease();
    // Both forms hold exactly one placeholder, so the bound arguments keep the same order
    // whichever is chosen. With "-40 days" the row gets the time forty days before the insert;
    // with rawLastUsed the text goes in as it stands, even if it is no date.
    const std::string value = rawLastUsed ? "?" : "datetime('now', ?)";
    EXPECT_TRUE(l->execute("INSERT INTO ContentVersion (Hash, LastUsed, ZipHash) VALUES (?, " +
                               value + ", ?)",
                           hash, lastUsed, zipHash)
                    .ok());
    return l->lastInsertRowid();
  }

  // The blob is two bytes long to agree with Size 2, as the schema demands for Compression 0. The
  // hash is made from the tag and is not the digest of the data. Content.Hash is unique, so a test
  // must use a different tag for each row.
  std::int64_t addContent(std::uint8_t tag) {
    auto l = lease();
    const RawBytes data{tag, tag};
    EXPECT_TRUE(
        l->execute("INSERT INTO Content (Hash, Size, Compression, Data) VALUES (?, 2, 0, ?)",
                   bytes32(0xC0, tag), data)
            .ok());
    return l->lastInsertRowid();
  }

  // Foreign keys are on, so the version and the content row must exist first. A path may occur
  // once in a version and must not end in a slash.
  void link(std::int64_t version, const std::string& path, std::int64_t content) {
    EXPECT_TRUE(
        lease()
            ->execute("INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (?, ?, ?)",
                      version, path, content)
            .ok());
  }

  // The module version is fixed at '1' because the tests only count these rows. Adding the same
  // module twice to one version breaks the unique index and fails here.
  void addDependency(std::int64_t version, const std::string& module) {
    EXPECT_TRUE(lease()
                    ->execute("INSERT INTO ContentEngineDependency (VersionId, ModuleName, "
                              "ModuleVersion) VALUES (?, ?, '1')",
                              version, module)
                    .ok());
  }

  // Table and condition are pasted into the SQL, so they must come from the test's own literals.
  // The default condition "1" holds for each row. Returning a set makes comparisons independent of
  // row order.
  std::set<std::int64_t> ids(const std::string& table, const std::string& where = "1") {
    auto l = lease();
    auto stmt = l->prepare("SELECT Id FROM " + table + " WHERE " + where);
    EXPECT_TRUE(stmt.ok());
    std::set<std::int64_t> out;
    while (stmt->step().value()) out.insert(stmt->columnInt64(0));
    return out;
  }

  std::int64_t count(const std::string& sql) { return lease()->queryInt64(sql).value().value(); }

  // Declared before the service and therefore destroyed after it, so the service is gone before
  // the directory that holds its database.
  test::TempDir dir_;
  std::unique_ptr<Service> svc_;
};

// ---- opening ---------------------------------------------------------------

TEST_F(ContentDbTest, FreshBaseDirectoryGetsTheSharedSchema) {
  const auto base = dir_ / "base";
  struct stat st {};
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  // The umask can be read only by setting it, hence the second call that puts the old value
  // straight back. With a mask of 022 the expected mode is 0755; with 077 it is 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_TRUE(std::filesystem::is_regular_file(base / "content.db"));

  // Exactly five tables and two indexes (SQLite's own objects aside), laid
  // out as another tool writes them from the same declarations.
  const auto ours = schemaOf(base / "content.db");
  std::set<std::string> names;
  for (const auto& [name, sql] : ours) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Content", "ContentEngineDependency",
                                          "ContentEngineModuleUniqueIndex", "ContentManifest",
                                          "ContentManifestUniqueIndex", "ContentVersion",
                                          "RunningClient"}));
  // The second database is made by the command line from schema.sql. Both go through schemaOf, so
  // they must agree in names, columns and constraints but may differ in line breaks and blanks.
  const auto theirsPath = dir_ / "theirs.db";
  test::runSqliteCli(theirsPath, readAll(test::contentTestData("schema.sql")));
  EXPECT_EQ(ours, schemaOf(theirsPath));

  // A second call keeps the open handle.
  const auto first = svc_->db().get();
  ASSERT_TRUE(ensureDb(*svc_).ok());
  EXPECT_EQ(svc_->db().get(), first);
}

// ORVO_FAST_DB turns the fast settings off only for the exact value "0".
TEST(ContentDbOpenTest, FastSettingsFollowTheEnvironment) {
  // The first entry leaves the variable unset. The empty text, "00", "false" and " 0" are near
  // misses that must leave the fast settings on, which rules out parsing as a number, trimming, or
  // a general test for falsehood.
  const std::optional<std::string> values[] = {std::nullopt, "", "0", "1", "00", "false", " 0"};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("(unset)"));
    test::TempDir dir;
    std::unique_ptr<Service> svc;
    {
      // The scope ends before ensureDb runs, so the test passes only if the variable is read while
      // the service is being built. Reading it at opening time would miss the value.
      test::ScopedEnv env("ORVO_FAST_DB", value);
      svc = newService(dir.path(), nullptr);
    }
    ASSERT_TRUE(ensureDb(*svc).ok());
    const bool fast = value != "0";
    auto lease = (*requireDb(svc->db()))->acquire();
    ASSERT_TRUE(lease.ok());
    auto& conn = **lease;
    EXPECT_EQ(conn.queryInt64("PRAGMA busy_timeout").value(), 5000);
    EXPECT_EQ(conn.queryText("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(conn.queryInt64("PRAGMA foreign_keys").value(), 1);
    // From here on the values depend on the mode. With fast on, SQLite does not wait for the disk
    // (0 is OFF, 2 is FULL) and keeps temporary tables in memory. A negative cache size is in KiB,
    // so -65536 means 64 MiB; the memory map is 256 MiB.
    EXPECT_EQ(conn.queryInt64("PRAGMA synchronous").value(), fast ? 0 : 2);
    EXPECT_EQ(conn.queryInt64("PRAGMA temp_store").value(), fast ? 2 : 0);
    EXPECT_EQ(conn.queryInt64("PRAGMA cache_size").value(), fast ? -65536 : -2000);
    EXPECT_EQ(conn.queryInt64("PRAGMA mmap_size").value(), fast ? 268435456 : 0);
  }
}

TEST(ContentDbOpenTest, ConcurrentFirstCallsOpenOneHandle) {
  test::TempDir dir;
  auto svc = newService(dir / "base", nullptr);
  // Sized before the threads start, so the references they capture stay valid. Each thread writes
  // only its own slot, which is why the vector needs no lock.
  std::vector<std::shared_ptr<sql::Database>> seen(8);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&svc, &out] {
      EXPECT_TRUE(ensureDb(*svc).ok());
      out = svc->db().get();
    });
  }
  for (auto& t : threads) t.join();
  // Without this check, eight null handles would count as one shared handle in the loop below.
  ASSERT_NE(seen[0], nullptr);
  for (const auto& db : seen) EXPECT_EQ(db, seen[0]);
}

// A failed opening is returned, keeps no handle, and the next call retries.
TEST(ContentDbOpenTest, FailuresAreReturnedAndRetried) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  // The base would lie below a regular file, so creating it cannot succeed. The expected message
  // names the component that is in the way, not the full path that was asked for.
  auto blocked = newService(dir / "file" / "base", nullptr);
  const Error dirErr = ensureDb(*blocked);
  EXPECT_EQ(dirErr.message(), "mkdir " + (dir / "file").string() + ": not a directory");
  EXPECT_EQ(blocked->db().get(), nullptr);
  EXPECT_EQ(requireDb(blocked->db()).error().message(), "Database not initialized");

  auto svc = newService(dir / "base", nullptr);
  std::filesystem::create_directories(dir / "base");
  // Six hundred bytes are more than SQLite's 100-byte header, so the wrong content is recognised.
  // An empty file would not do, because SQLite takes one for a new database.
  std::ofstream(dir / "base" / "content.db") << std::string(600, 'z');
  const Error schemaErr = ensureDb(*svc);
  EXPECT_EQ(schemaErr.message(), "file is not a database");
  EXPECT_EQ(svc->db().get(), nullptr);

  // Only the cause is removed; the service is the same object that just failed. Its success shows
  // that the failed attempt left nothing behind that blocks another.
  std::filesystem::remove(dir / "base" / "content.db");
  EXPECT_TRUE(ensureDb(*svc).ok());
  EXPECT_NE(svc->db().get(), nullptr);
}

// A database another tool wrote, with rows in compression codes 1 and 2,
// opens without change and serves lookups, new versions and sweeps.
TEST(ContentDbOpenTest, DatabaseWrittenByAnotherToolIsUsedUnchanged) {
  test::TempDir dir;
  const auto dbPath = dir / "base" / "content.db";
  std::filesystem::create_directories(dir / "base");
  test::runSqliteCli(dbPath, readAll(test::contentTestData("schema.sql")) +
                                 readAll(test::contentTestData("rows.sql")));
  const auto schemaBefore = schemaOf(dbPath);
  // hex() makes the blobs printable, and ordering by Id makes the two dumps comparable as text.
  // The manifest rows are included, so a row left over from the discarded version below would show
  // as a difference.
  const std::string dumpQuery =
      "SELECT Id, Size, Compression, hex(Data) FROM Content ORDER BY Id;"
      "SELECT * FROM ContentManifest ORDER BY Id;";
  const auto rowsBefore = test::runSqliteCli(dbPath, dumpQuery);

  auto svc = newService(dir / "base", nullptr);
  ASSERT_TRUE(ensureDb(*svc).ok());
  EXPECT_EQ(findMatchingContentVersion(
                svc->db(), "ab00000000000000000000000000000000000000000000000000000000000001", ""),
            7);

  // A new version sharing the zstd file; discarding it sweeps nothing of theirs.
  auto created = createContentVersion(svc->db(), {}, "", "");
  ASSERT_TRUE(created.ok());
  EXPECT_GT(*created, 7);
  {
    // The inner block gives the connection back before the discard and the cull take their own.
    auto lease = (*requireDb(svc->db()))->acquire();
    ASSERT_TRUE((*lease)
                    ->execute("INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (?, "
                              "'zstd.txt', 3)",
                              *created)
                    .ok());
  }
  discardContentVersion(svc->db(), *created);
  cullOldContentVersions(svc->db());  // one version: nothing to cull

  // Closed before the file is compared, so schema and rows are read as the service leaves them.
  ASSERT_TRUE(svc->db().close().ok());
  EXPECT_EQ(schemaOf(dbPath), schemaBefore);
  EXPECT_EQ(test::runSqliteCli(dbPath, dumpQuery), rowsBefore);
}

TEST(ContentDbOpenTest, CloseWhileATaskHoldsTheDatabase) {
  test::TempDir dir;
  auto svc = newService(dir.path(), nullptr);
  ASSERT_TRUE(ensureDb(*svc).ok());
  // Keeping this shared pointer to the end also keeps the old handle's address occupied, which
  // makes the last comparison meaningful: a reopened database cannot happen to get the same
  // address.
  auto db = svc->db().get();
  auto held = db->acquire();
  ASSERT_TRUE(held.ok());

  EXPECT_TRUE(svc->db().close().ok());
  EXPECT_EQ(svc->db().get(), nullptr);
  EXPECT_TRUE(svc->db().close().ok());  // nothing open: success
  EXPECT_EQ(createContentVersion(svc->db(), {}, "", "").error().message(),
            "Database not initialized");
  // With nothing open a lookup answers 0, the same as for no match, while creating a version
  // reports the error. A caller that needs to tell the two apart cannot do so from the lookup.
  EXPECT_EQ(findMatchingContentVersion(svc->db(), std::string(64, '0'), ""), 0);
  // The task that still holds its connection finishes its statement.
  EXPECT_EQ((*held)->queryInt64("SELECT count(*) FROM ContentVersion").value(), 0);

  ASSERT_TRUE(ensureDb(*svc).ok());
  EXPECT_NE(svc->db().get(), db);
}

// A version left under way by a process that died mid-install is dropped at
// the next process's first opening, with the content only it named; a
// finished version sharing content keeps all of its rows. Later openings in
// the same process leave under-way versions alone: they may be its own.
TEST(ContentDbOpenTest, FirstOpeningDiscardsVersionsLeftUnderWay) {
  test::TempDir dir;
  const auto dbPath = dir / "base" / "content.db";
  std::filesystem::create_directories(dir / "base");
  // Sixty-four hex digits make a 32-byte blob of zeros, the hash of version 2 below, which marks
  // it as under way. Version 1 has the same length but ends in 01 and so counts as finished.
  const std::string zero = "X'" + std::string(64, '0') + "'";
  // Version 1 names content 10 and 11, version 2 names 10 and 12. Dropping version 2 therefore
  // frees row 12 alone, since row 10 is still named by version 1.
  test::runSqliteCli(
      dbPath,
      readAll(test::contentTestData("schema.sql")) +
          "INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (1, X'" + std::string(62, '0') +
          "01', '2026-01-01 00:00:00'), (2, " + zero + ", '2026-01-02 00:00:00');\n"
          "INSERT INTO Content (Id, Hash, Size, Compression, Data) VALUES "
          "(10, X'" + std::string(62, 'A') + "10', 1, 0, X'61'), "
          "(11, X'" + std::string(62, 'A') + "11', 1, 0, X'62'), "
          "(12, X'" + std::string(62, 'A') + "12', 1, 0, X'63');\n"
          "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES "
          "(1, 'shared', 10), (1, 'mine', 11), (2, 'shared', 10), (2, 'theirs', 12);\n"
          "INSERT INTO ContentEngineDependency (VersionId, ModuleName, ModuleVersion) VALUES "
          "(1, 'Zendro', '1.0'), (2, 'Zendro', '1.0');\n");

  auto svc = newService(dir / "base", nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensureDb(*svc).ok());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The two counts match the rows staged above: one version and one content row. The line goes to
  // standard error, so capturing has to begin before the opening.
  EXPECT_NE(log.find("[orvod] discarded 1 unfinished content version(s) and 1 unreferenced "
                     "content row(s)\n"),
            std::string::npos)
      << log;

  // Takes a snapshot of four tables as one line, closing each list with a bar, so a single
  // comparison covers the versions, content, manifest and dependencies. It asks the service for
  // its database on each call and so still works after the close and reopening below.
  auto rows = [&] {
    auto lease = (*requireDb(svc->db()))->acquire();
    std::string out;
    for (std::string_view sql : {"SELECT Id FROM ContentVersion ORDER BY Id",
                                 "SELECT Id FROM Content ORDER BY Id",
                                 "SELECT VersionId || ':' || Path FROM ContentManifest ORDER BY Id",
                                 "SELECT VersionId FROM ContentEngineDependency ORDER BY Id"}) {
      auto stmt = (*lease)->prepare(sql);
      EXPECT_TRUE(stmt.ok());
      while (stmt->step().value()) out += stmt->columnText(0) + " ";
      out += "| ";
    }
    return out;
  };
  EXPECT_EQ(rows(), "1 | 10 11 | 1:shared 1:mine | 1 | ");

  // An install of this process under way when the database is reopened (the
  // maintenance commands close it) keeps its version.
  auto mine = createContentVersion(svc->db(), {}, "", "");
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(svc->db().close().ok());
  ASSERT_TRUE(ensureDb(*svc).ok());
  // The new version has no files or modules yet, so it adds its id to the first list and leaves
  // the other three as they were.
  EXPECT_EQ(rows(), "1 " + std::to_string(*mine) + " | 10 11 | 1:shared 1:mine | 1 | ");

  // Nor does another daemon on the same base directory (a second service
  // takes a lock of its own) discard it at its first opening.
  auto other = newService(dir / "base", nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensureDb(*other).ok());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("another daemon uses"),
            std::string::npos);
  EXPECT_EQ(rows(), "1 " + std::to_string(*mine) + " | 10 11 | 1:shared 1:mine | 1 | ");
}

// ---- versions --------------------------------------------------------------

TEST_F(ContentDbTest, CreateStoresAnUnderWayVersion) {
  const RawBytes zip = bytes32(0x5A, 0x01);
  auto a = createContentVersion(svc_->db(), zip, "fork", "2.1");
  auto b = createContentVersion(svc_->db(), {}, "", "");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_GT(*b, *a);

  auto l = lease();
  // The last column is 1 if the stored time is the current second or the one before, because the
  // clock may move on between the insert and this query.
  auto stmt = l->prepare(
      "SELECT hex(Hash), ForkId, ForkVersion, LastUsed, ZipHash, "
      "LastUsed = datetime('now') OR LastUsed = datetime('now', '-1 second') "
      "FROM ContentVersion WHERE Id = ?");
  ASSERT_TRUE(stmt.ok());
  stmt->bindInt(1, *a);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->columnText(0), std::string(64, '0'));
  EXPECT_EQ(stmt->columnText(1), "fork");
  EXPECT_EQ(stmt->columnText(2), "2.1");
  EXPECT_TRUE(looksLikeSqliteDatetime(stmt->columnText(3))) << stmt->columnText(3);
  EXPECT_EQ(stmt->columnBlob(4), zip);
  EXPECT_EQ(stmt->columnInt64(5), 1);

  stmt->bindInt(1, *b);
  ASSERT_TRUE(stmt->step().value());
  // Empty fork, fork version and zip digest are stored as NULL, not as empty text or an empty
  // blob.
  EXPECT_TRUE(stmt->isNull(1));
  EXPECT_TRUE(stmt->isNull(2));
  EXPECT_TRUE(stmt->isNull(4));

  // Ids are never reused, even for the newest version once deleted.
  discardContentVersion(svc_->db(), *b);
  auto c = createContentVersion(svc_->db(), {}, "", "");
  ASSERT_TRUE(c.ok());
  EXPECT_GT(*c, *b);
}

TEST_F(ContentDbTest, FindByManifestHashThenZipHash) {
  const RawBytes h1 = bytes32(0xA1, 0xFE), z1 = bytes32(0x21, 0x0B), h2 = bytes32(0xA2),
                 z3 = bytes32(0x23);
  const auto a = addVersion(h1, z1, "-1 days");
  const auto b = addVersion(h2, std::nullopt, "-1 days");
  // Under way: its zip digest is stored, its manifest digest not yet. It is
  // not found, and a complete version of the same zip is found before it.
  addVersion(RawBytes(32, 0), z3, "-2 days");
  addVersion(RawBytes(32, 0), z1, "-0 days");
  (void)b;
  struct Case {
    std::string manifest, zip;
    std::int64_t want;
  };
  // A manifest text that is not valid hex is treated as absent, and the zip hash decides alone.
  // "zz" keeps the length at 64 but spoils two digits, while substr(1) leaves 63. The zero hash
  // has to be refused on purpose: two rows above carry exactly that value and a plain comparison
  // would find them.
  const Case cases[] = {
      {hex(h1), "", a},
      {" \t" + hex(h1, false) + "\n", "", a},  // trimmed, lower case
      {"", hex(z3), 0},
      {"", hex(z1), a},                         // not the newer one under way
      {hex(RawBytes(32, 0)), "", 0},            // a zero manifest hash
      {hex(h1), hex(z3), a},                    // manifest hash wins
      {hex(bytes32(0xEE)), hex(z1, false), a},  // unknown manifest: zip hash
      {"zz" + hex(h1).substr(2), hex(z1), a},   // not hex: zip hash alone
      {hex(h1).substr(1), "", 0},               // odd length
      {"", "", 0},
      {hex(bytes32(0xEE)), hex(bytes32(0xEF)), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.manifest + " / " + tc.zip);
    EXPECT_EQ(findMatchingContentVersion(svc_->db(), tc.manifest, tc.zip), tc.want);
  }
}

TEST_F(ContentDbTest, SameHashFindsTheLaterLastUsedAndTouchMovesIt) {
  const RawBytes h = bytes32(0x77);
  // The more recently used version is inserted first and has the lower id, so the lookup must go
  // by LastUsed before it looks at ids.
  const auto newer = addVersion(h, h, "-1 days");
  const auto older = addVersion(h, h, "-5 days");
  EXPECT_EQ(findMatchingContentVersion(svc_->db(), hex(h), ""), newer);
  EXPECT_EQ(findMatchingContentVersion(svc_->db(), "", hex(h)), newer);

  // Touching sets the use time to now, which overtakes the other version's one day ago.
  touchContentVersion(svc_->db(), older);
  EXPECT_EQ(findMatchingContentVersion(svc_->db(), hex(h), ""), older);
  touchContentVersion(svc_->db(), 999);  // no such version: ignored

  // Used within the same second: the newer version, whatever order SQLite
  // sorts equal times in.
  const RawBytes g = bytes32(0x78);
  const auto first = addVersion(g, g, "-1 days");
  // If the clock ticks between these two inserts, the second row gets the later time and wins by
  // LastUsed instead of by id, so the expected answer does not depend on timing.
  const auto second = addVersion(g, g, "-1 days");
  EXPECT_EQ(findMatchingContentVersion(svc_->db(), hex(g), ""), second);
  EXPECT_EQ(findMatchingContentVersion(svc_->db(), "", hex(g)), second);
  (void)first;
}

// ---- culling and discarding ------------------------------------------------

TEST_F(ContentDbTest, CullKeepsUpToThreeVersionsWhateverTheirAge) {
  std::set<std::int64_t> kept;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // At 400 days only the number of versions can save these, not their age. The rounds add up, so
    // culling runs with one, two and then three versions present.
    const auto v = addVersion(bytes32(static_cast<std::uint8_t>(n)), std::nullopt, "-400 days");
    link(v, "f", addContent(static_cast<std::uint8_t>(n)));
    kept.insert(v);
    cullOldContentVersions(svc_->db());
    EXPECT_EQ(ids("ContentVersion"), kept);
    EXPECT_EQ(ids("Content").size(), kept.size());
  }
}

TEST_F(ContentDbTest, CullDeletesOldVersionsAndTheirUnsharedContent) {
  std::map<int, std::int64_t> byAge;
  // The ages are inserted out of order, so ids do not follow age and a cull that went by id would
  // delete the wrong version. Adding 1 to the days keeps the version of age 0 from getting the
  // all-zero hash.
  for (int days : {40, 0, 10, 1, 2}) {
    byAge[days] = addVersion(bytes32(static_cast<std::uint8_t>(days + 1)), std::nullopt,
                             "-" + std::to_string(days) + " days");
  }
  const auto shared = addContent(1), own1 = addContent(2), own2 = addContent(3);
  link(byAge[40], "shared.txt", shared);
  link(byAge[40], "a/own1.txt", own1);
  link(byAge[40], "a/own2.txt", own2);
  link(byAge[0], "shared.txt", shared);
  addDependency(byAge[40], "Zendro");
  addDependency(byAge[0], "Zendro");
  // Being named by a RunningClient row does not protect a version from the cull; the row goes
  // together with the version.
  ASSERT_TRUE(lease()->execute("INSERT INTO RunningClient VALUES (7, 'main', ?)", byAge[40]).ok());

  cullOldContentVersions(svc_->db());

  // Of the five versions, those aged 0, 1 and 2 days stay as the three newest, and the one aged 10
  // days stays because it is within 30 days. Only the 40-day one fails both tests, and its two
  // unshared files go with it.
  EXPECT_EQ(ids("ContentVersion"),
            (std::set<std::int64_t>{byAge[0], byAge[1], byAge[2], byAge[10]}));
  EXPECT_EQ(ids("Content"), (std::set<std::int64_t>{shared}));
  EXPECT_EQ(count("SELECT count(*) FROM ContentManifest"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM ContentEngineDependency"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM RunningClient"), 0);
  // The deletion runs with foreign keys off; the pooled connection has them
  // back.
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
}

// The 30-day line, and a LastUsed text that does not parse (it counts as now).
TEST_F(ContentDbTest, CullCutoffAndUnreadableDates) {
  // These fresh versions take up the places that are kept by count, so the two dated ones below
  // are judged by age alone.
  for (int i = 0; i < 3; ++i)
    addVersion(bytes32(static_cast<std::uint8_t>(i)), std::nullopt, "-0 days");
  // Thirty days are 720 hours. An hour on each side of the line leaves room for the time the test
  // itself takes.
  const auto inside = addVersion(bytes32(0x10), std::nullopt, "-719 hours");
  const auto outside = addVersion(bytes32(0x11), std::nullopt, "-721 hours");
  const auto unreadable = addVersion(bytes32(0x12), std::nullopt, "1999-13-45 99:99:99", true);

  cullOldContentVersions(svc_->db());

  const auto left = ids("ContentVersion");
  EXPECT_EQ(left.size(), 5u);
  EXPECT_TRUE(left.count(inside));
  EXPECT_FALSE(left.count(outside));
  EXPECT_TRUE(left.count(unreadable));
}

TEST_F(ContentDbTest, DiscardRemovesTheVersionAndUnreferencedContent) {
  const auto keep = addVersion(bytes32(1), std::nullopt, "-0 days");
  const auto failed = addVersion(RawBytes(32, 0), bytes32(9), "-0 days");
  // The row called unlinked belongs to no version at all. The discard is expected to remove it
  // too, which shows that the sweep covers unreferenced content in general and not just the files
  // of the discarded version.
  const auto shared = addContent(1), own = addContent(2), unlinked = addContent(3),
             keepOwn = addContent(4);
  link(keep, "shared", shared);
  link(keep, "mine", keepOwn);
  link(failed, "shared", shared);
  link(failed, "own", own);
  addDependency(failed, "Zendro");
  addDependency(failed, "Mod.Web");
  (void)unlinked;

  discardContentVersion(svc_->db(), failed);

  EXPECT_EQ(ids("ContentVersion"), (std::set<std::int64_t>{keep}));
  EXPECT_EQ(ids("Content"), (std::set<std::int64_t>{shared, keepOwn}));
  EXPECT_EQ(
      count("SELECT count(*) FROM ContentManifest WHERE VersionId = " + std::to_string(failed)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM ContentEngineDependency"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM ContentManifest"), 2);
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
}

// ---- constraints -----------------------------------------------------------

TEST_F(ContentDbTest, ConstraintsAndCascadesAreInForce) {
  const auto v = addVersion(bytes32(1), std::nullopt, "-0 days");
  const auto content = addContent(1);
  link(v, "dir/file", content);
  addDependency(v, "Zendro");
  // This lease stays out to the end, while count() takes another connection for its queries. That
  // connection sees the deletion because each statement here commits on its own.
  auto l = lease();
  ASSERT_TRUE(l->execute("INSERT INTO RunningClient VALUES (42, 'main', ?)", v).ok());

  struct Case {
    const char* name;
    std::string sql;
    const char* error;
  };
  const std::string vid = std::to_string(v), cid = std::to_string(content);
  // Each statement breaks one rule, and the expected text is SQLite's full message, so renaming a
  // constraint or a column shows up here. In the first, Size says 3 for two raw bytes. The
  // duplicate hash is copied from the single Content row present.
  const Case rejected[] = {
      {"raw size mismatch",
       "INSERT INTO Content (Hash, Size, Compression, Data) VALUES (x'01', 3, 0, x'0102')",
       "CHECK constraint failed: UncompressedSameSize"},
      {"directory path",
       "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (" + vid + ", 'dir/', " +
           cid + ")",
       "CHECK constraint failed: NotDirectory"},
      {"unknown version",
       "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (999, 'x', " + cid + ")",
       "FOREIGN KEY constraint failed"},
      {"unknown content",
       "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (" + vid + ", 'x', 999)",
       "FOREIGN KEY constraint failed"},
      {"same path twice",
       "INSERT INTO ContentManifest (VersionId, Path, ContentId) VALUES (" + vid +
           ", 'dir/file', " + cid + ")",
       "UNIQUE constraint failed: ContentManifest.VersionId, ContentManifest.Path"},
      {"same module twice",
       "INSERT INTO ContentEngineDependency (VersionId, ModuleName, ModuleVersion) VALUES (" + vid +
           ", 'Zendro', '2')",
       "UNIQUE constraint failed: ContentEngineDependency.VersionId, "
       "ContentEngineDependency.ModuleName"},
      {"same content hash",
       "INSERT INTO Content (Hash, Size, Compression, Data) SELECT Hash, 2, 0, x'0000' FROM "
       "Content",
       "UNIQUE constraint failed: Content.Hash"},
      {"content still named", "DELETE FROM Content WHERE Id = " + cid,
       "FOREIGN KEY constraint failed"},
      {"null data",
       "INSERT INTO Content (Hash, Size, Compression, Data) VALUES (x'02', 0, 0, NULL)",
       "NOT NULL constraint failed: Content.Data"},
  };
  // A rejected statement changes nothing, so the cases do not affect one another and can share the
  // rows set up above.
  for (const auto& tc : rejected) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(l->exec(tc.sql).message(), tc.error);
  }
  // Compressed data may differ from the size; an empty file is an empty blob.
  EXPECT_TRUE(
      l->exec("INSERT INTO Content (Hash, Size, Compression, Data) VALUES (x'03', 100, 2, x'28b5')")
          .ok());
  // The empty vector has to be bound as a blob of length zero. Bound as NULL it would break the
  // NOT NULL rule tested above.
  EXPECT_TRUE(
      l->execute("INSERT INTO Content (Hash, Size, Compression, Data) VALUES (x'04', 0, 0, ?)",
                 RawBytes{})
          .ok());

  // With foreign keys on, deleting the version takes its manifest, dependency and client rows
  // along, with no statements of their own.
  ASSERT_TRUE(l->execute("DELETE FROM ContentVersion WHERE Id = ?", v).ok());
  EXPECT_EQ(count("SELECT count(*) FROM ContentManifest"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM ContentEngineDependency"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM RunningClient"), 0);
}

}  // namespace
}  // namespace orvod
