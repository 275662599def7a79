/*
 * Feeds zip archives built with the system's zip tool through ingestZipIntoDb and installFromZip
 * and compares the database with results worked out elsewhere, by Python's hashlib, b2sum and
 * sha256sum. Ingestion turns the entries into Content and ContentManifest rows under a version row
 * and returns the manifest digest with the module names; installation wraps it in download, hash
 * check and dependency resolution, with the download and the modules manifest replaced by the
 * fakes from services(). Failure cases check that a refused or cancelled archive leaves no rows of
 * its own behind. The closing tables cover parseManifestModules alone, including its size, depth,
 * node and alias limits.
 */
#include "content/zip_install.h"

#include <gtest/gtest.h>

#include <string>

#include "app/service.h"
#include "content/dependencies.h"
#include "content/materialize.h"
#include "content_stream.h"
#include "install_fixture.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using test::ServiceFixture;

// The manifest text of a directory tree and its digest, computed the way a
// server does, independently of our code.
// Names are taken as bytes, whatever their encoding.
constexpr const char* kManifestDigest = R"PY(
import hashlib, os, sys
root = os.fsencode(sys.argv[1])
files = []
for dp, dn, fn in os.walk(root):
    for f in fn:
        files.append(os.path.relpath(os.path.join(dp, f), root))
lines = [b"Zendro Content Manifest 1"]
for rel in sorted(files):
    data = open(os.path.join(root, rel), "rb").read()
    lines.append(hashlib.blake2b(data, digest_size=32).hexdigest().upper().encode() + b" " + rel)
text = b"\n".join(lines) + b"\n"
print(hashlib.blake2b(text, digest_size=32).hexdigest().upper())
)PY";

// A client tree with nested and blank-containing names, two identical files,
// an empty directory and a manifest.yml naming two modules.
void makeTree(const fs::path& root) {
  // The counts asserted later depend on this list: seven files, of which dup1.dat and
  // deep/dup2.dat share their bytes, so six distinct contents. Upper.txt is there for the order of
  // the manifest lines, which is by byte value: 'U' (0x55) comes before 'a' (0x61). Adding a file
  // here changes the expected counts.
  test::putFile(root / "a.txt", "alpha");
  test::putFile(root / "dir/b.bin", std::string(100000, 'b'));
  test::putFile(root / "dir/with space.txt", "spaced");
  test::putFile(root / "Upper.txt", "upper sorts before lower");
  test::putFile(root / "dup1.dat", "same bytes");
  test::putFile(root / "deep/dup2.dat", "same bytes");
  test::putFile(root / "manifest.yml", "name: x\nmodules:\n  - modA\n  - modB\n");
  fs::create_directories(root / "empty/dir");
}

// Changing into the root first makes the entry names relative to it. The archive is written
// outside the tree, so it does not pack itself. Its name is fixed and zip adds to an archive that
// already exists, so call this once per fixture; a test that needs a second archive builds it by
// hand.
fs::path zipTree(const ServiceFixture& f, const fs::path& root) {
  const auto zip = f.dir / "client-src.zip";
  test::runShell("cd '" + root.string() + "' && zip -qr '" + zip.string() + "' .");
  return zip;
}

// Stands in for the network. The download checks the URL and copies `zip`, which is captured by
// value; `loads`, when given, counts the loadModules calls and must outlive the returned object,
// as the lambda keeps the pointer. The resolver knows one pair, modA with engine 2.5.0, and
// answers with an empty string for anything else, so modB has no version.
InstallServices services(const fs::path& zip, int* loads = nullptr) {
  InstallServices s;
  s.download = [zip](const std::string& url, const fs::path& dest) -> Error {
    EXPECT_EQ(url, "http://127.0.0.1:1/client.zip");
    std::error_code ec;
    fs::copy_file(zip, dest, fs::copy_options::overwrite_existing, ec);
    return ec ? Error::make(ec.message()) : Error();
  };
  s.loadModules = [loads]() -> Result<ModuleResolver> {
    if (loads) ++*loads;
    return ModuleResolver([](const std::string& module, const std::string& engine) {
      return module == "modA" && engine == "2.5.0" ? std::string("1.2.0") : std::string();
    });
  };
  return s;
}

// The URL and engine version must match what services() expects: a different URL fails its check,
// and another engine version would leave modA unresolved too. `hash` is the expected digest of the
// zip; an empty one turns the comparison off.
ContentBuild buildFor(std::string hash) {
  return ContentBuild{.downloadUrl = "http://127.0.0.1:1/client.zip",
                      .hash = std::move(hash),
                      .forkId = "fork",
                      .version = "v1",
                      .engineVersion = "2.5.0"};
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ZipIngest, ManifestDigestEqualsTheServersDigestOfTheSameFiles) {
  ServiceFixture f;
  const auto root = f.dir / "tree";
  makeTree(root);
  const auto zip = zipTree(f, root);
  test::putFile(f.dir / "digest.py", kManifestDigest);
  const std::string expected =
      test::shellOutput("python3 '" + (f.dir / "digest.py").string() + "' '" + root.string() + "'");

  // The ingest call is given an existing version id, so the row is made first with a placeholder
  // hash; the computed digest comes back in the result.
  f.exec("INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (5, zeroblob(32), datetime('now'))");
  auto got = ingestZipIntoDb(f.svc->contentSite(), 5, zip);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Python's print ends the line, hence the added line break.
  EXPECT_EQ(hexUpper(got->manifestHash) + "\n", expected);
  EXPECT_EQ(got->modules, (std::vector<std::string>{"modA", "modB"}));

  // Seven files, six distinct contents; directories make no rows.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentManifest WHERE VersionId = 5"), 7);
  // dup1.dat and deep/dup2.dat point at one Content row, so there is one row less than there are
  // manifest entries.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 6);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content WHERE Compression != 0 OR length(Data) != Size"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentManifest WHERE Path = 'dir/with space.txt'"), 1);

  // A second version of the same files links the stored rows again.
  f.exec("INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (6, zeroblob(32), datetime('now'))");
  ASSERT_TRUE(ingestZipIntoDb(f.svc->contentSite(), 6, zip).ok());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 6);
  // Equal rows for both versions mean that the second ingest found the stored contents and linked
  // the same paths to them.
  EXPECT_EQ(f.manifestRows(5), f.manifestRows(6));
}

// Sets the uncompressed size that the central directory records for `name`.
void setRecordedSize(const fs::path& zip, const std::string& name, std::uint32_t size) {
  // Patches the archive in place, relying on the layout of a ZIP central directory header:
  // signature PK 01 02, uncompressed size at offset 24, name length at 28 and the name at 46. The
  // local header keeps its true size, so the archive contradicts itself in just this one field.
  std::string data = test::slurp(zip);
  const std::string signature("PK\x01\x02", 4);
  for (auto p = data.find(signature); p != std::string::npos; p = data.find(signature, p + 4)) {
    // Both numbers are little-endian whatever the host's byte order. A nine-letter name such as
    // small.txt has length bytes 09 00, and the size 5242880 (0x00500000) is written as 00 00 50
    // 00.
    const std::size_t nameLength = static_cast<std::uint8_t>(data[p + 28]) |
                                   static_cast<std::size_t>(static_cast<std::uint8_t>(data[p + 29]))
                                       << 8;
    if (data.compare(p + 46, nameLength, name) != 0) continue;
    for (int i = 0; i < 4; ++i) data[p + 24 + i] = static_cast<char>(size >> (8 * i) & 0xff);
  }
  test::putFile(zip, data);
}

// Entries from a few MiB on are inflated, hashed and stored a slice at a
// time, and written out again the same way; an entry's recorded size bounds
// what is inflated from it, and one the database cannot hold fails by name.
TEST(ZipIngest, LargeEntriesGoThroughInSlicesAndRecordedSizesBoundTheData) {
  ServiceFixture f;
  const auto root = f.dir / "tree";
  // 9 MiB is large enough for the path that works in slices, while small.txt takes the ordinary
  // one.
  const std::string big = test::noise(9u << 20, 3);
  test::putFile(root / "big.pak", big);
  test::putFile(root / "again.pak", big);
  test::putFile(root / "small.txt", std::string(5000, 's'));
  const auto zip = zipTree(f, root);
  f.exec(
      "INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (5, zeroblob(32), datetime('now'))");
  auto got = ingestZipIntoDb(f.svc->contentSite(), 5, zip);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Three files but two distinct contents, so sharing works for the sliced entries as well.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content WHERE length(Data) != Size"), 0);
  // The stored hash must be that of the whole file, not of one slice.
  EXPECT_EQ(
      f.count("SELECT COUNT(*) FROM Content WHERE hex(Hash) = '" + test::hashHexOf(big) + "'"), 1);
  ASSERT_TRUE(materializeAllContent(f.svc->ops(), f.svc->db(), f.svc->materializeLocks(), 5,
                                    f.svc->contentCacheDir / "5")
                  .ok());
  for (const char* name : {"big.pak", "again.pak"}) {
    // Comparing inside EXPECT_TRUE keeps gtest from printing 9 MiB of noise when the files differ.
    EXPECT_TRUE(test::slurp(f.svc->contentCacheDir / "5" / name) == big) << name;
  }

  struct Case {
    const char* entry;
    std::uint32_t recorded;
    std::string message;  // a trailing '*' matches any rest
  };
  // The first two sizes are smaller than the real data (100 against 5000 bytes, 5 MiB against 9
  // MiB), so inflating has to stop at the recorded size. The third, 0xF0000000 or 4026531840
  // bytes, is far larger than the data and is refused for what the database can hold. Its message
  // goes on with more text, which the '*' leaves unchecked.
  const std::vector<Case> cases = {
      {"small.txt", 100, "small.txt: more data than its declared 100 bytes"},
      {"big.pak", 5u << 20, "big.pak: more data than its declared 5242880 bytes"},
      {"big.pak", 0xF0000000u,
       "big.pak: 4026531840 bytes is more than the content database stores in one file (*"},
  };
  std::int64_t version = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + std::to_string(c.recorded));
    // Each case starts from a new copy, since patching changes the file and an earlier wrong size
    // would otherwise still be in it.
    const auto lying = f.dir / "lying.zip";
    fs::copy_file(zip, lying, fs::copy_options::overwrite_existing);
    setRecordedSize(lying, c.entry, c.recorded);
    f.exec("INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (" + std::to_string(version) +
           ", zeroblob(32), datetime('now'))");
    // The id is advanced here, after the insert above has used it, so the cases run as versions 6,
    // 7 and 8.
    auto failed = ingestZipIntoDb(f.svc->contentSite(), version++, lying);
    ASSERT_FALSE(failed.ok());
    const std::string m = failed.error().message();
    if (c.message.back() == '*') {
      EXPECT_EQ(m.substr(0, c.message.size() - 1), c.message.substr(0, c.message.size() - 1));
    } else {
      EXPECT_EQ(m, c.message);
    }
  }
  // Still the two rows of the good archive: the failed ingests stored no partial content.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 2);
}

// Names that are not UTF-8 (Latin-1 and Shift-JIS bytes, without the UTF-8
// flag) are kept byte for byte in the rows and in the manifest text; a reader
// that re-encodes them as CP437 would change both and the digest with them.
TEST(ZipIngest, NamesAreKeptAsStored) {
  ServiceFixture f;
  // The placeholders cafQ.txt and d/XY.dat have the same eight bytes in length as the names that
  // replace them, so no offset or length field in the archive has to change.
  const std::string latin1 = "caf\xE9.txt";
  const std::string sjis = "d/\x82\xA0.dat";
  test::putFile(f.dir / "src/cafQ.txt", "latin-1 name");
  test::putFile(f.dir / "src/d/XY.dat", "shift-jis name");
  test::putFile(f.dir / "src/plain.txt", "ascii name");
  const auto zip = zipTree(f, f.dir / "src");
  // Info-ZIP writes the names it is given; patch the raw bytes in (same
  // length, in the local and the central headers).
  std::string bytes = test::slurp(zip);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"cafQ.txt", latin1},
                                 {"d/XY.dat", sjis}}) {
    int patched = 0;
    // Searching again from the same position is fine, because the replaced bytes no longer contain
    // `from` and the search moves on.
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
      bytes.replace(at, from.size(), to);
      ++patched;
    }
    // Two matches per name are the local header and the central directory. Any other count would
    // mean that file data had been patched or a header missed.
    ASSERT_EQ(patched, 2) << from;
  }
  test::putFile(zip, bytes);
  // The same files under their raw names, for the independent digest.
  test::putFile(f.dir / "raw" / latin1, "latin-1 name");
  test::putFile(f.dir / "raw" / sjis, "shift-jis name");
  test::putFile(f.dir / "raw/plain.txt", "ascii name");
  test::putFile(f.dir / "digest.py", kManifestDigest);
  const std::string expected = test::shellOutput("python3 '" + (f.dir / "digest.py").string() +
                                                 "' '" + (f.dir / "raw").string() + "'");

  f.exec("INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (1, zeroblob(32), datetime('now'))");
  auto got = ingestZipIntoDb(f.svc->contentSite(), 1, zip);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(hexUpper(got->manifestHash) + "\n", expected);
  // The paths are compared as blobs because two of them are not valid text. The literals are the
  // bytes of the names above: 63 61 66 E9 is "caf" with the Latin-1 letter, and 64 2F 82 A0 is
  // "d/" with the Shift-JIS one.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentManifest WHERE VersionId = 1 AND "
                    "CAST(Path AS BLOB) IN (X'636166E92E747874', X'642F82A02E646174', "
                    "CAST('plain.txt' AS BLOB))"),
            3);
}

TEST(ZipIngest, DirectoriesOnlyGiveTheDigestOfTheBareHeader) {
  ServiceFixture f;
  fs::create_directories(f.dir / "tree/only/dirs");
  const auto zip = zipTree(f, f.dir / "tree");
  f.exec("INSERT INTO ContentVersion (Id, Hash, LastUsed) VALUES (1, zeroblob(32), datetime('now'))");
  auto got = ingestZipIntoDb(f.svc->contentSite(), 1, zip);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // With no files the manifest text is its header line and a line break. b2sum prints 64
  // lower-case hex digits for 256 bits, followed by the input's name, which substr cuts off.
  const std::string b2 = test::shellOutput("printf 'Zendro Content Manifest 1\\n' | b2sum -l 256");
  EXPECT_EQ(hexUpper(got->manifestHash), upper(b2.substr(0, 64)));
  EXPECT_TRUE(got->modules.empty());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentManifest"), 0);
}

TEST(ZipInstall, StoresVersionWithZipHashManifestHashAndDependencies) {
  ServiceFixture f;
  makeTree(f.dir / "tree");
  const auto zip = zipTree(f, f.dir / "tree");
  const std::string sha = test::shellOutput("sha256sum '" + zip.string() + "'").substr(0, 64);

  int loads = 0;
  // The hash goes in as upper case although sha256sum prints lower case, so this also covers the
  // comparison ignoring case.
  auto id = installFromZip(f.svc->contentSite(), buildFor(upper(sha)), services(zip, &loads));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(fs::exists(f.svc->downloadsDir / "client.zip"));
  // The .part file must be gone once the archive stands under its final name.
  EXPECT_FALSE(fs::exists(f.svc->downloadsDir / "client.zip.part"));

  auto lease = f.svc->db().get()->acquire();
  ASSERT_TRUE(lease.ok());
  auto row = (*lease)->queryText(
      "SELECT lower(hex(ZipHash)) || ' ' || ForkId || ' ' || ForkVersion FROM ContentVersion "
      "WHERE Id = ?",
      *id);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(**row, sha + " fork v1");
  // The version is found by its manifest digest as a manifest server reports it.
  auto ingest = (*lease)->queryText("SELECT hex(Hash) FROM ContentVersion WHERE Id = ?", *id);
  ASSERT_TRUE(ingest.ok() && ingest->has_value());
  EXPECT_EQ(findMatchingContentVersion(f.svc->db(), **ingest, ""), *id);

  // The inner query fixes the order that group_concat sees; upper case sorts first, so Zendro
  // precedes modA. The engine is recorded as a dependency of its own, and modB is absent because
  // the resolver gave it an empty version.
  auto deps = (*lease)->queryText(
      "SELECT group_concat(ModuleName || '=' || ModuleVersion, ',') FROM "
      "(SELECT * FROM ContentEngineDependency WHERE VersionId = ? ORDER BY ModuleName)",
      *id);
  ASSERT_TRUE(deps.ok() && deps->has_value());
  EXPECT_EQ(**deps, "Zendro=2.5.0,modA=1.2.0");

  auto modules = getManifestModulesFromDb(f.svc->db(), *id);
  ASSERT_TRUE(modules.ok());
  // modB is still listed here: the manifest names it even though no version was found for it.
  EXPECT_EQ(*modules, (std::vector<std::string>{"modA", "modB"}));

  std::vector<std::string> stages;
  for (const auto& e : f.events()) stages.push_back(e.stage + ":" + e.message);
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading-content:Downloading content zip",
                                              "verifying:Verifying zip hash",
                                              "ingesting:Storing content into DB"}));
}

TEST(ZipInstall, HashComparison) {
  struct Case {
    const char* name;
    // A function of the real digest, because that is not known until the archive of the case has
    // been built.
    std::function<std::string(const std::string& sha)> hash;
    bool skipHash;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"upper case accepted", [](const std::string& s) { return upper(s); }, false, true},
      {"empty skips the check", [](const std::string&) { return std::string(); }, false, true},
      {"blanks are a mismatch", [](const std::string& s) { return " " + s + " "; }, false, false},
      {"other digest", [](const std::string&) { return std::string(64, 'A'); }, false, false},
      {"other digest with skip-hash", [](const std::string&) { return std::string(64, 'A'); }, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the fixture is built and, by reverse order of destruction, restored after it is
    // gone, so the service sees one setting for its whole life.
    test::ScopedEnv env("ORVO_SKIP_HASH", c.skipHash ? std::optional<std::string>("1") : std::nullopt);
    ServiceFixture f;
    test::putFile(f.dir / "tree/x.txt", "x");
    const auto zip = zipTree(f, f.dir / "tree");
    const std::string sha = test::shellOutput("sha256sum '" + zip.string() + "'").substr(0, 64);
    auto id = installFromZip(f.svc->contentSite(), buildFor(c.hash(sha)), services(zip));
    EXPECT_EQ(id.ok(), c.ok);
    if (c.ok) {
      // The stored ZipHash is the digest of the actual file, even where the check was skipped or
      // the expected hash was a different one.
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion WHERE lower(hex(ZipHash)) = '" + sha + "'"),
                1);
    } else {
      // The message shows the expected hash in lower case but otherwise as given, so the
      // surrounding blanks remain visible in it.
      std::string expected = c.hash(sha);
      for (char& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(id.error().message(), "Zip hash mismatch. Expected " + expected + ", got " + sha);
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion"), 0);
    }
  }
}

TEST(ZipInstall, BadManifestYmlRecordsOnlyTheEngine) {
  ServiceFixture f;
  test::putFile(f.dir / "tree/manifest.yml", "modules: [unclosed\n");
  const auto zip = zipTree(f, f.dir / "tree");
  int loads = 0;
  auto id = installFromZip(f.svc->contentSite(), buildFor(""), services(zip, &loads));
  ASSERT_TRUE(id.ok()) << id.error().message();
  // No module names could be read, so the modules manifest is not fetched at all. The install
  // still succeeds, and the parse error comes up again when the modules are asked for below.
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentEngineDependency"), 1);
  EXPECT_FALSE(getManifestModulesFromDb(f.svc->db(), *id).ok());
}

TEST(ZipInstall, FailuresAfterTheVersionExistsDiscardIt) {
  // An earlier version shares one file; it must survive the discard.
  ServiceFixture f;
  test::putFile(f.dir / "old/shared.txt", "shared");
  const auto oldZip = f.dir / "old.zip";
  // Zipped by hand because zipTree's fixed file name is needed for the second archive.
  test::runShell("cd '" + (f.dir / "old").string() + "' && zip -qr '" + oldZip.string() + "' .");
  ASSERT_TRUE(installFromZip(f.svc->contentSite(), buildFor(""), services(oldZip)).ok());

  makeTree(f.dir / "tree");
  test::putFile(f.dir / "tree/shared.txt", "shared");
  const auto zip = zipTree(f, f.dir / "tree");

  // Cancelled during the walk.
  f.onEvent = [&](const ProgressPayload& p) {
    // The event marks the start of storing, so the cancel arrives while the archive is being
    // worked on and not during the download.
    if (p.stage == "ingesting") f.svc->ops().cancel();
  };
  {
    OperationScope op(f.svc->ops());
    auto id = installFromZip(f.svc->contentSite(), buildFor(""), services(zip));
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), errAborted());
  }
  // What is left is the earlier version and its shared.txt. The discard removes contents that
  // nothing else refers to and spares the row both versions use.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 1);

  // The modules manifest cannot be loaded: every stored row goes again.
  f.onEvent = nullptr;
  OperationScope op(f.svc->ops());
  auto s = services(zip);
  // makeTree's manifest names modules, so this loader is reached, and by then the files have been
  // stored; its failure therefore tests the discard at its latest point here.
  s.loadModules = []() -> Result<ModuleResolver> { return Error::make("modules manifest down"); };
  auto id = installFromZip(f.svc->contentSite(), buildFor(""), s);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "modules manifest down");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentManifest"), 1);
}

TEST(ManifestModules, ParseTable) {
  struct Case {
    const char* yaml;
    bool ok;
    std::vector<std::string> modules;
  };
  // A missing key, an empty document and an empty list all mean no modules. A wrong shape is an
  // error: a scalar in place of the list, a sequence at the top level, or a mapping as an item.
  // The lists in the failing rows are not compared.
  const std::vector<Case> cases = {
      {"modules:\n  - a\n  - b\nother: 1\n", true, {"a", "b"}},
      {"name: x\n", true, {}},
      {"", true, {}},
      {"modules: []\n", true, {}},
      {"modules: a\n", false, {}},
      {"modules: [a\n", false, {}},
      {"- a\n", false, {}},
      {"modules:\n  - {x: 1}\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = parseManifestModules(c.yaml);
    EXPECT_EQ(got.ok(), c.ok);
    if (got.ok()) {
      EXPECT_EQ(*got, c.modules);
    }
  }
}

// Bombs are refused before the document is built, with an error of kind
// Limit that fails an install (a merely malformed document is ignored).
TEST(ManifestModules, LimitsTable) {
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string yaml;
    std::string error;  // empty: within the limits (not necessarily a module list)
  };
  // Each limit is tried at or just past its edge. The outer mapping plus 63 brackets makes 64
  // levels and passes; 64 brackets make 65. The 99,998 items plus the mapping, its key and the
  // sequence come to 100,001 nodes. `repeat` gives all aliases but the last, so 9,999 makes 10,000
  // in total. The long comment adds 1,048,576 bytes to a 14-byte start, giving 1,048,590.
  const std::vector<Case> cases = {
      // The document's own mapping is the first level.
      {"modules: " + repeat("[", 63) + repeat("]", 63), ""},
      {"modules: " + repeat("[", 64) + repeat("]", 64),
       "manifest.yml: nested deeper than 64 levels"},
      {"modules:\n" + repeat("  - a\n", 99'998), "manifest.yml: more than 100000 nodes"},
      {"m: &m a\nmodules: [" + repeat("*m, ", 9'999) + "*m]\n", ""},
      {"m: &m a\nmodules: [" + repeat("*m, ", 10'000) + "*m]\n",
       "manifest.yml: more than 10000 aliases"},
      {"modules: [a]\n#" + std::string(1u << 20, 'x'),
       "manifest.yml: document of 1048590 bytes exceeds the limit of 1048576 bytes"},
      // Only the first document is read, as the loader reads it.
      {"modules: [a]\n---\n" + repeat("[", 100) + repeat("]", 100), ""},
  };
  for (const auto& c : cases) {
    // Documents here reach a megabyte, so the trace shows just the beginning.
    SCOPED_TRACE(c.yaml.substr(0, 60));
    auto got = parseManifestModules(c.yaml);
    // An empty `error` asks only that no limit was hit; the nested lists, for instance, may still
    // be refused as module names with another kind of error.
    if (c.error.empty()) {
      // Within the limits: loaded, whatever the loader then makes of it.
      EXPECT_FALSE(!got.ok() && got.error().is(ErrorKind::Limit)) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is(ErrorKind::Limit));
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvod
