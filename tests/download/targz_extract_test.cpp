#include "download/targz_extract.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "support/permission_bits.h"

namespace orvod {
namespace {

using test::ArchiveTest;
namespace fs = std::filesystem;

bool keepDylibs(std::string_view name) {
  return name.find("/lib/") != std::string_view::npos && name.ends_with(".dylib");
}

class TarGzTest : public ArchiveTest {
 protected:
  // Over 100 bytes in all: ustar needs its prefix field for it.
  static std::string longDir() { return std::string(60, 'a') + "/" + std::string(60, 'b'); }

  // src/ holds directories, files with assorted modes, a long path, a
  // non-ASCII name, a symbolic link and a hard link.
  void makeTree(bool longBaseName) {
    writeFile(path("src/dir/exec.sh"), "#!/bin/sh\n", 0750);
    writeFile(path("src/dir/data"), "data bytes", 0640);
    writeFile(path("src/dir/suid"), "suid", 04755);
    writeFile(path("src/" + longDir() + "/f.txt"), "in a long directory");
    writeFile(path("src/dir/\xc3\xbcn\xc3\xaf.txt"), "utf-8 name");
    if (longBaseName) writeFile(path("src/dir/" + std::string(150, 'n')), "long base name");
    sh("cd src/dir && ln -s data link && ln data hard");
  }
};

TEST_F(TarGzTest, FormatsUnpackDirectoriesAndRegularFilesOnly) {
  struct Case {
    const char* format;
    bool longBaseName;  // ustar cannot store a name element over 100 bytes
  };
  for (const Case& c : {Case{"ustar", false}, Case{"pax", true}, Case{"gnu", true}}) {
    SCOPED_TRACE(c.format);
    fs::remove_all(path("src"));
    makeTree(c.longBaseName);
    const std::string archive = std::string(c.format) + ".tgz";
    // "-C src ." also stores a "./" entry for the target itself.
    sh(std::string("tar --sort=name --format=") + c.format + " -czf " + archive + " -C src .");
    fs::path out = path(std::string("out-") + c.format);
    Error err = extractTarGz(path(archive), out);
    ASSERT_TRUE(err.ok()) << err.message();

    EXPECT_EQ(modeOf(out / "dir"), 0755);
    EXPECT_EQ(readFile(out / "dir/exec.sh"), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(out / "dir/exec.sh"), 0750);
    EXPECT_EQ(modeOf(out / "dir/data"), 0640);
    EXPECT_EQ(modeOf(out / "dir/suid"), 0755);  // only the permission bits
    EXPECT_EQ(readFile(out / (longDir() + "/f.txt")), "in a long directory");
    EXPECT_EQ(readFile(out / "dir/\xc3\xbcn\xc3\xaf.txt"), "utf-8 name");
    if (c.longBaseName) {
      EXPECT_EQ(readFile(out / ("dir/" + std::string(150, 'n'))), "long base name");
    }
    // Links of both kinds are skipped; the first name of the data stays.
    EXPECT_EQ(modeOf(out / "dir/link"), -1);
    EXPECT_EQ(modeOf(out / "dir/hard"), -1);
    EXPECT_EQ(readFile(out / "dir/data"), "data bytes");
  }
}

TEST_F(TarGzTest, HostileNamesStayInsideTarget) {
  writeFile(path("src/ok"), "ok");
  writeFile(path("src/evil"), "escaped");
  writeFile(path("src/abs"), "absolute");
  // -P keeps the names as transformed: "../evil" and "/abs".
  sh("cd src && tar -czPf ../abs.tgz --transform='s,^abs,/abs,' ok abs && "
     "tar -czPf ../climb.tgz --transform='s,^evil,../evil,' ok evil");

  ASSERT_TRUE(extractTarGz(path("abs.tgz"), path("t/out")).ok());
  EXPECT_EQ(readFile(path("t/out/abs")), "absolute");

  Error err = extractTarGz(path("climb.tgz"), path("t/out"));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("../evil"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(path("t/evil")));
  EXPECT_EQ(readFile(path("t/out/ok")), "ok");
}

TEST_F(TarGzTest, DamagedStreamsFail) {
  writeFile(path("src/a"), std::string(100000, 'a'));
  // A 2 MiB record: the trailer lies far past the end-of-archive blocks.
  sh("tar -b 4096 -czf good.tgz -C src a && cp good.tgz crc.tgz && cp good.tgz size.tgz && "
     "head -c -4 good.tgz > cut.tgz && echo 'not a tar archive at all' | gzip > notar.tgz");
  flipByte(path("crc.tgz"), -8);   // CRC-32 of the trailer
  flipByte(path("size.tgz"), -1);  // ISIZE of the trailer
  writeFile(path("plain.tgz"), "plain text, no gzip header");

  struct Case {
    const char* archive;
    const char* want;
  };
  const Case cases[] = {
      {"crc.tgz", "gzip: invalid checksum"},
      {"size.tgz", "gzip: invalid checksum"},
      {"cut.tgz", "unexpected EOF"},
      {"plain.tgz", "gzip: invalid header"},
      {"notar.tgz", "tar: "},
      {"missing.tgz", "missing.tgz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    Error err = extractTarGz(path(c.archive), path("out"));
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    err = extractTarGzFiltered(path(c.archive), path("flat"), [](std::string_view) { return true; });
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  EXPECT_TRUE(extractTarGz(path("cut.tgz"), path("out")).is(ErrorKind::UnexpectedEof));
  EXPECT_TRUE(extractTarGz(path("missing.tgz"), path("out")).is(ErrorKind::NotFound));
  ASSERT_TRUE(extractTarGz(path("good.tgz"), path("good")).ok());
  EXPECT_EQ(fs::file_size(path("good/a")), 100000u);
}

TEST_F(TarGzTest, ConcatenatedMembersAreOneStream) {
  writeFile(path("src/a"), "first member");
  writeFile(path("src/b"), "second member");
  // A tar stream split across two gzip members.
  sh("tar -cf both.tar -C src a b && head -c 1024 both.tar | gzip > two.tgz && "
     "tail -c +1025 both.tar | gzip >> two.tgz");
  Error err = extractTarGz(path("two.tgz"), path("out"));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readFile(path("out/a")), "first member");
  EXPECT_EQ(readFile(path("out/b")), "second member");
}

TEST_F(TarGzTest, ReextractionTruncatesInPlace) {
  writeFile(path("src/f"), "short");
  sh("tar -czf a.tgz -C src f");
  ASSERT_TRUE(extractTarGz(path("a.tgz"), path("out")).ok());
  writeFile(path("out/f"), "a longer local edit", 0600);
  ino_t before = inodeOf(path("out/f"));
  ASSERT_TRUE(extractTarGz(path("a.tgz"), path("out")).ok());
  EXPECT_EQ(readFile(path("out/f")), "short");
  EXPECT_EQ(inodeOf(path("out/f")), before);
  EXPECT_EQ(modeOf(path("out/f")), 0600);

  // A link planted in place of the file is refused, not followed.
  writeFile(path("outside"), "untouched");
  fs::remove(path("out/f"));
  fs::create_symlink(path("outside"), path("out/f"));
  EXPECT_FALSE(extractTarGz(path("a.tgz"), path("out")).ok());
  EXPECT_EQ(readFile(path("outside")), "untouched");

  // A read-only leftover makes the open fail (root would write it anyway:
  // extract again without its permission overrides).
  fs::remove(path("out/f"));
  writeFile(path("src/ro"), "ro", 0444);
  sh("tar -czf ro.tgz -C src ro");
  ASSERT_TRUE(extractTarGz(path("ro.tgz"), path("out")).ok());
  auto again = test::withPermissionBitsEnforced(
      [&] { return extractTarGz(path("ro.tgz"), path("out")).message(); });
  if (!again) GTEST_SKIP() << "cannot give up CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH here";
  EXPECT_NE(again->find("ro: Permission denied"), std::string::npos) << *again;
}

TEST_F(TarGzTest, FilteredFlattensReplacesAndLaterEntryWins) {
  writeFile(path("src/pkg/1.0/lib/libfoo.dylib"), "first");
  writeFile(path("src/pkg/1.0/lib/libfoo.1.dylib"), "versioned");
  writeFile(path("src/pkg/1.0/include/foo.h"), "header");
  writeFile(path("src/pkg/alt/lib/libfoo.dylib"), "second");
  sh("cd src/pkg/1.0/lib && ln -s libfoo.1.dylib liblink.dylib && ln libfoo.1.dylib libhard.dylib");
  sh("cd src && tar -czf ../bottle.tgz --no-recursion pkg/1.0/lib/ pkg/1.0/lib/libfoo.dylib "
     "pkg/1.0/lib/libfoo.1.dylib pkg/1.0/lib/libhard.dylib pkg/1.0/lib/liblink.dylib "
     "pkg/1.0/include/foo.h pkg/alt/lib/libfoo.dylib");

  // Leftovers of an earlier run: a private file and a link (as a later step
  // makes) pointing outside the target.
  writeFile(path("out/libfoo.1.dylib"), "old", 0600);
  writeFile(path("secret"), "untouched");
  fs::create_symlink(path("secret"), path("out/liblink.dylib"));

  std::vector<std::string> seen;
  ::umask(077);  // 0644 is set explicitly, whatever the mask
  Error err = extractTarGzFiltered(path("bottle.tgz"), path("out"), [&](std::string_view name) {
    seen.emplace_back(name);
    return keepDylibs(name);
  });
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(seen, (std::vector<std::string>{
                      "pkg/1.0/lib/", "pkg/1.0/lib/libfoo.dylib", "pkg/1.0/lib/libfoo.1.dylib",
                      "pkg/1.0/lib/libhard.dylib", "pkg/1.0/lib/liblink.dylib",
                      "pkg/1.0/include/foo.h", "pkg/alt/lib/libfoo.dylib"}));
  EXPECT_EQ(readFile(path("out/libfoo.dylib")), "second");
  EXPECT_EQ(readFile(path("out/libfoo.1.dylib")), "versioned");
  for (const char* name : {"libfoo.dylib", "libfoo.1.dylib", "liblink.dylib", "libhard.dylib"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(modeOf(path("out") / name), 0644);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("out") / name)));
  }
  EXPECT_EQ(readFile(path("out/liblink.dylib")), "");  // links carry no data
  EXPECT_EQ(readFile(path("out/libhard.dylib")), "");
  EXPECT_EQ(readFile(path("secret")), "untouched");
  EXPECT_FALSE(fs::exists(path("out/foo.h")));
  for (const auto& entry : fs::directory_iterator(path("out"))) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

}  // namespace
}  // namespace orvod
