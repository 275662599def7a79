#include "platform/mac_libraries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform_fixture.h"

namespace orvod::platform {
namespace {

using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;

const char* const kSix[] = {"libfreetype.6.dylib", "libpng16.16.dylib", "libSDL3.0.dylib",
                            "libopenal.1.dylib",   "libsodium.dylib",   "zstd.dylib"};

// Input for makeBottle: `files` maps a name to its content, `links` maps a link to its target, all
// inside the bottle's lib directory.
struct BottleSpec {
  std::string formula;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;
};

// The six bottles as Homebrew ships them: the names the engine loads are
// mostly links to versioned files.
std::vector<BottleSpec> realisticBottles() {
  // Tests change entries by position (2 is sdl3, 3 is openal-soft), so the order must stay. Each
  // content is a distinct word, which lets a copied file be traced to its bottle.
  return {
      {"freetype",
       {{"libfreetype.6.dylib", "freetype"}},
       {{"libfreetype.dylib", "libfreetype.6.dylib"}}},
      {"libpng",
       {{"libpng16.16.dylib", "png"}},
       {{"libpng16.dylib", "libpng16.16.dylib"}, {"libpng.dylib", "libpng16.dylib"}}},
      {"sdl3", {{"libSDL3.0.dylib", "sdl3"}}, {{"libSDL3.dylib", "libSDL3.0.dylib"}}},
      {"openal-soft",
       {{"libopenal.1.24.2.dylib", "openal"}},
       {{"libopenal.1.dylib", "libopenal.1.24.2.dylib"}, {"libopenal.dylib", "libopenal.1.dylib"}}},
      {"libsodium",
       {{"libsodium.26.dylib", "sodium"}},
       {{"libsodium.dylib", "libsodium.26.dylib"}}},
      {"zstd",
       {{"libzstd.1.5.6.dylib", "zstd"}},
       {{"libzstd.1.dylib", "libzstd.1.5.6.dylib"}, {"libzstd.dylib", "libzstd.1.dylib"}}},
  };
}

// Creates one engine with its resource and executable directories. The shared directory is
// deliberately left out, so that a test can tell whether the code created it.
class MacLibrariesTest : public test::PlatformTest {
 protected:
  fs::path base() const { return dir / "base"; }
  fs::path engine() const { return base() / "engines" / "1.0"; }
  fs::path resources() const { return engineResourcesDir(engine()); }
  fs::path extra() const { return extraLibDir(base()); }

  MacLibrariesTest() {
    fs::create_directories(resources());
    fs::create_directories(engineExecutableDir(engine()));
  }

  void publishAll(const std::vector<BottleSpec>& bottles) {
    for (const auto& b : bottles) {
      // Both keys lead to the same archive, so a bottle is found whichever generation sw_vers
      // reports.
      publish(b.formula, makeBottle(b.formula, b.files, b.links),
              {"arm64_sonoma", "arm64_ventura"});
    }
  }
  // The content is never empty, because an empty library counts as missing, and it differs from
  // the bottles' contents.
  void fillWithSix(const fs::path& d) const {
    for (const char* name : kSix) writeFile(d / name, std::string("lib ") + name);
  }
  Result<fs::path> run() { return ensureMacLibraries(ops, base(), engine()); }
  std::size_t requestCount() const { return api.requests().size() + registry.requests().size(); }
};

TEST_F(MacLibrariesTest, EngineWithTheSixMakesNoRequestAndWritesNothing) {
  fillWithSix(resources());
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(requestCount(), 0u);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(extra()));
}

TEST_F(MacLibrariesTest, ZeroLengthFileCountsAsMissing) {
  fillWithSix(resources());
  // The other five stay complete, so the size of this one file alone decides against the quick
  // path.
  writeFile(resources() / "libSDL3.0.dylib", "");
  fillWithSix(extra());
  writeFile(extra() / ".brew-platform", "arm64_ventura");  // no sw_vers: ventura
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, extra());
  // The filled shared copy has replaced the empty file in the engine.
  EXPECT_EQ(readFile(resources() / "libSDL3.0.dylib"), "lib libSDL3.0.dylib");
  EXPECT_EQ(requestCount(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(MacLibrariesTest, FetchesFixesUpAndCopiesEverywhere) {
  fakeSwVers("14.4.1");
  publishAll(realisticBottles());
  // A runtime inside the engine directory is a third place the libraries must be copied to.
  const fs::path runtimeRoot = engine() / "dotnet" / "8.0.1";
  writeFile(runtimeRoot / "dotnet", "#!/bin/sh\n", 0755);

  testing::internal::CaptureStderr();
  auto got = run();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.ok()) << got.error().message() << log;
  EXPECT_EQ(*got, extra());

  // The follow-ups turned the flattened links into usable names.
  EXPECT_EQ(fs::read_symlink(extra() / "libsodium.dylib"), "libsodium.26.dylib");
  // The link leads straight to the real file, not through libzstd.1.dylib, which was itself only a
  // link in the bottle.
  EXPECT_EQ(fs::read_symlink(extra() / "zstd.dylib"), "libzstd.1.5.6.dylib");
  EXPECT_FALSE(fs::is_symlink(extra() / "libopenal.1.dylib"));
  EXPECT_EQ(readFile(extra() / "libopenal.1.dylib"), "openal");

  const std::map<std::string, std::string> expected = {
      {"libfreetype.6.dylib", "freetype"}, {"libpng16.16.dylib", "png"},
      {"libSDL3.0.dylib", "sdl3"},         {"libopenal.1.dylib", "openal"},
      {"libsodium.dylib", "sodium"},       {"zstd.dylib", "zstd"}};
  // Copies in the engine are regular files even for libsodium.dylib and zstd.dylib, which are
  // symlinks in the shared directory.
  for (const fs::path& d : {resources(), engineExecutableDir(engine()), runtimeRoot}) {
    for (const auto& [name, content] : expected) {
      EXPECT_FALSE(fs::is_symlink(d / name)) << d / name;
      EXPECT_EQ(readFile(d / name), content) << d / name;
    }
    EXPECT_FALSE(fs::exists(d / "libzstd.dylib")) << "empty files are not copied";
    EXPECT_NE(log.find("[orvod] copied mac libs to: " + d.string() + "\n"), std::string::npos);
  }
  EXPECT_NE(log.find("[orvod] ensureMacLibraries resources=" + resources().string() + "\n"),
            std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);

  EXPECT_EQ(readFile(extra() / ".brew-platform"), "arm64_sonoma");
  struct stat st {};
  ASSERT_EQ(::stat((extra() / ".brew-platform").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The comparison is ordered: formulas are requested one after another in exactly this sequence.
  EXPECT_EQ(pathsRequested(api),
            (std::vector<std::string>{"/api/formula/freetype.json", "/api/formula/libpng.json",
                                      "/api/formula/sdl3.json", "/api/formula/openal-soft.json",
                                      "/api/formula/libsodium.json", "/api/formula/zstd.json"}));
  auto evs = events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.front().stage, "downloading-deps");
  EXPECT_EQ(evs.front().message, "Скачивание системных библиотек");
  EXPECT_EQ(eventsOf("extracting-deps").size(), 6u);

  // The engine now takes the quick path; another engine only gets copies.
  const std::size_t before = requestCount();
  auto again = run();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  const fs::path engine2 = base() / "engines" / "2.0";
  // Only the resource directory is created for this engine, and that is enough for the copy to
  // succeed.
  fs::create_directories(engineResourcesDir(engine2));
  auto second = ensureMacLibraries(ops, base(), engine2);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, extra());
  EXPECT_EQ(readFile(engineResourcesDir(engine2) / "zstd.dylib"), "zstd");
  EXPECT_EQ(requestCount(), before);
}

// A stamp naming the other macOS generation empties the shared directory
// before anything is fetched; a matching or missing stamp keeps it.
TEST_F(MacLibrariesTest, PlatformStampReset) {
  struct Case {
    const char* stamp;  // nullptr: no stamp
    const char* swVers;
    bool emptied;
  };
  // Version 14.1 maps to arm64_sonoma, so the stamp arm64_ventura differs and the directory is
  // emptied; 13.5 against a sonoma stamp is the reverse. The third case shows that white space
  // around the stamp is ignored.
  const Case cases[] = {
      {"arm64_ventura", "14.1", true},
      {"arm64_sonoma", "13.5", true},
      {" arm64_sonoma\n", "14.1", false},
      {nullptr, "14.1", false},
  };
  serveFormula("freetype", "not json");  // stops the fetch right after the reset
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp ? c.stamp : "no stamp");
    fs::remove_all(extra());
    // One library out of six leaves the directory incomplete, so each case goes on to the fetch.
    writeFile(extra() / "libfreetype.6.dylib", "kept?");
    if (c.stamp) writeFile(extra() / ".brew-platform", c.stamp);
    fakeSwVers(c.swVers);
    auto got = run();
    ASSERT_FALSE(got.ok());
    // The parse error comes from the freetype formula, which proves that the run got past the
    // stamp check.
    EXPECT_EQ(got.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(fs::exists(extra() / "libfreetype.6.dylib"), !c.emptied);
    EXPECT_TRUE(fs::is_directory(extra()));
  }
}

TEST_F(MacLibrariesTest, LibraryMissingAfterAllFetches) {
  auto bottles = realisticBottles();
  // The sdl3 bottle still downloads and unpacks without error; only the check after all the
  // fetches notices that the expected name is absent.
  bottles[2].files = {{"libSDL3.2.dylib", "wrong name"}};
  bottles[2].links.clear();
  publishAll(bottles);
  auto got = run();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "freetype/libpng/sdl3/openal/libsodium/zstd not found after install");
  // The stamp and the engine copies come after that check, so a failed install leaves neither
  // behind.
  EXPECT_FALSE(fs::exists(extra() / ".brew-platform"));
  EXPECT_FALSE(fs::exists(resources() / "libfreetype.6.dylib"));
}

TEST_F(MacLibrariesTest, OpenALFailureStopsTheInstall) {
  auto bottles = realisticBottles();
  bottles[3].files = {{"libalut.dylib", "not openal"}};
  // The expected name exists, but only as a link to something that is not OpenAL, and that does
  // not satisfy the step.
  bottles[3].links = {{"libopenal.1.dylib", "libalut.dylib"}};
  publishAll(bottles);
  auto got = run();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "libopenal dylib not found after extract");
  // libsodium follows openal-soft in the fetch order, so its absence shows that the install
  // stopped there.
  for (const auto& p : pathsRequested(api)) EXPECT_NE(p, "/api/formula/libsodium.json");
}

TEST_F(MacLibrariesTest, EngineWithoutBundleFailsOnTheCopy) {
  fs::remove_all(engine());
  // With the shared directory complete nothing needs fetching, and the first step that can fail is
  // the copy into the removed engine.
  fillWithSix(extra());
  auto got = run();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(got.error().message().find(resources().string()), std::string::npos)
      << got.error().message();
  EXPECT_FALSE(fs::exists(extra() / ".brew-platform"));
}

}  // namespace
}  // namespace orvod::platform
