#include "download/zip_extract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "archive_fixture.h"
#include "core/operation.h"
#include "support/permission_bits.h"
#include "support/test_clock.h"

namespace orvod {
namespace {

using test::ArchiveTest;
namespace fs = std::filesystem;

// The two zip extractors under one signature, for cases that hold for both.
struct ZipExtractor {
  const char* name;
  bool keepsRecordedModes;
  Error (*run)(const fs::path& zip, const fs::path& target);
};

Error runPlain(const fs::path& zip, const fs::path& target) {
  return extractZipArchive(zip, target);
}
Error runWithProgress(const fs::path& zip, const fs::path& target) {
  OperationControl ops(nullptr, nullptr);
  return extractZipWithProgress(ops, zip, target, "extracting-engine");
}

const ZipExtractor kExtractors[] = {
    {"extractZipArchive", true, &runPlain},
    {"extractZipWithProgress", false, &runWithProgress},
};

class ZipExtractTest : public ArchiveTest {
 protected:
  // src/ holds a directory entry, an executable, a plain file, a file in a
  // directory that gets no entry of its own, and a symbolic link (stored as a
  // link with -y); app.zip is made from it by Info-ZIP.
  void makeUnixZip() {
    writeFile(path("src/bin/run.sh"), "#!/bin/sh\necho hi\n", 0755);
    writeFile(path("src/bin/data.txt"), "payload", 0640);
    writeFile(path("src/deep/er/leaf.txt"), "leaf", 0644);
    sh("cd src && ln -s bin/data.txt link");
    sh("cd src && zip -q -y ../app.zip bin/ bin/run.sh bin/data.txt link && zip -q -D ../app.zip "
       "deep/er/leaf.txt");
  }
};

TEST_F(ZipExtractTest, UnixArchiveUnpacksWithModesPerExtractor) {
  makeUnixZip();
  for (const ZipExtractor& x : kExtractors) {
    SCOPED_TRACE(x.name);
    fs::path out = path(std::string("out-") + x.name);
    ASSERT_TRUE(x.run(path("app.zip"), out).ok());

    EXPECT_EQ(modeOf(out / "bin"), 0755);
    EXPECT_EQ(readFile(out / "bin/run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(modeOf(out / "bin/run.sh"), x.keepsRecordedModes ? 0755 : 0644);
    EXPECT_EQ(modeOf(out / "bin/data.txt"), x.keepsRecordedModes ? 0640 : 0644);
    // A directory without an entry of its own is created 0755.
    EXPECT_EQ(modeOf(out / "deep"), 0755);
    EXPECT_EQ(modeOf(out / "deep/er"), 0755);
    EXPECT_EQ(readFile(out / "deep/er/leaf.txt"), "leaf");
    // The link comes out as a regular file holding the link text.
    EXPECT_FALSE(fs::is_symlink(out / "link"));
    EXPECT_TRUE(fs::is_regular_file(out / "link"));
    EXPECT_EQ(readFile(out / "link"), "bin/data.txt");
  }
}

TEST_F(ZipExtractTest, HostileNamesStayInsideTarget) {
  // Info-ZIP strips "../" and a leading "/", so the names are patched in
  // after the fact (same length, in both headers).
  writeFile(path("src/ok.txt"), "ok");
  writeFile(path("src/ZZ/x"), "escaped");
  writeFile(path("src/Qabs"), "absolute");
  sh("cd src && zip -q ../abs.zip ok.txt Qabs && zip -q ../climb.zip ok.txt ZZ/x");
  patchBytes(path("abs.zip"), "Qabs", "/abs");
  patchBytes(path("climb.zip"), "ZZ/x", "../x");

  for (const ZipExtractor& x : kExtractors) {
    SCOPED_TRACE(x.name);
    fs::path out = path(std::string("t/") + x.name);
    ASSERT_TRUE(x.run(path("abs.zip"), out).ok());
    EXPECT_EQ(readFile(out / "abs"), "absolute");

    Error err = x.run(path("climb.zip"), out);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("../x"), std::string::npos) << err.message();
    EXPECT_FALSE(fs::exists(path("t/x")));
    EXPECT_EQ(readFile(out / "ok.txt"), "ok");  // written before the bad entry
  }
}

// A name that is not UTF-8 (a Latin-1 byte, no UTF-8 flag) names the file
// with the same bytes, not with a CP437 reading of them.
TEST_F(ZipExtractTest, NamesAreWrittenAsStored) {
  writeFile(path("src/cafQ.txt"), "latin-1 name");
  sh("cd src && zip -q ../latin1.zip cafQ.txt");
  patchBytes(path("latin1.zip"), "cafQ.txt", "caf\xE9.txt");
  for (const ZipExtractor& x : kExtractors) {
    SCOPED_TRACE(x.name);
    fs::path out = path(std::string("out-") + x.name);
    ASSERT_TRUE(x.run(path("latin1.zip"), out).ok());
    EXPECT_EQ(readFile(out / "caf\xE9.txt"), "latin-1 name");
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  }
}

TEST_F(ZipExtractTest, DamagedArchivesFail) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007) + " ";
  writeFile(path("src/stored.txt"), "STORED-PAYLOAD-0123456789");
  writeFile(path("src/deflated.txt"), text);
  sh("cd src && zip -q -0 ../stored.zip stored.txt && zip -q -9 ../deflated.zip deflated.txt");
  patchBytes(path("stored.zip"), "PAYLOAD", "PAYLOAX");  // CRC no longer matches
  flipByte(path("deflated.zip"), static_cast<long>(fs::file_size(path("deflated.zip")) / 2));
  writeFile(path("notzip.zip"), "this is not an archive");
  writeFile(path("empty.zip"), "");

  struct Case {
    const char* zip;
    const char* wantInMessage;
  };
  const Case cases[] = {
      {"stored.zip", "stored.txt: CRC error"},  // detected by the read at the end
      {"deflated.zip", "deflated.txt"},
      {"notzip.zip", "Not a zip archive"},
      {"empty.zip", "Not a zip archive"},
      {"missing.zip", "missing.zip"},
  };
  for (const ZipExtractor& x : kExtractors) {
    SCOPED_TRACE(x.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.zip);
      Error err = x.run(path(c.zip), path("out"));
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.message().find(c.wantInMessage), std::string::npos) << err.message();
    }
  }
  EXPECT_TRUE(extractZipArchive(path("missing.zip"), path("out")).is(ErrorKind::NotFound));
}

TEST_F(ZipExtractTest, ReextractionTruncatesInPlace) {
  makeUnixZip();
  for (const ZipExtractor& x : kExtractors) {
    SCOPED_TRACE(x.name);
    fs::path out = path(std::string("out-") + x.name);
    ASSERT_TRUE(x.run(path("app.zip"), out).ok());
    writeFile(out / "bin/data.txt", "a much longer local edit that must disappear", 0600);
    ino_t before = inodeOf(out / "bin/data.txt");

    ASSERT_TRUE(x.run(path("app.zip"), out).ok());
    EXPECT_EQ(readFile(out / "bin/data.txt"), "payload");
    EXPECT_EQ(inodeOf(out / "bin/data.txt"), before);
    EXPECT_EQ(modeOf(out / "bin/data.txt"), 0600);  // an existing file keeps its mode
  }
}

TEST_F(ZipExtractTest, ReadOnlyLeftoverFailsReextraction) {
  writeFile(path("src/ro.txt"), "read only", 0444);
  sh("cd src && zip -q ../ro.zip ro.txt");
  ASSERT_TRUE(extractZipArchive(path("ro.zip"), path("out")).ok());
  EXPECT_EQ(modeOf(path("out/ro.txt")), 0444);
  // Root would write the file anyway: extract without its permission overrides.
  auto again = test::withPermissionBitsEnforced(
      [&] { return extractZipArchive(path("ro.zip"), path("out")).message(); });
  if (!again) GTEST_SKIP() << "cannot give up CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH here";
  EXPECT_NE(again->find("ro.txt: Permission denied"), std::string::npos) << *again;
}

TEST_F(ZipExtractTest, SymbolicLinksInTargetAreNotFollowed) {
  makeUnixZip();
  writeFile(path("outside/data.txt"), "untouched");
  writeFile(path("outside/leaf.txt"), "untouched");
  for (const ZipExtractor& x : kExtractors) {
    SCOPED_TRACE(x.name);
    // A planted link in place of a file...
    fs::path out = path(std::string("file-") + x.name);
    fs::create_directories(out / "bin");
    fs::create_symlink(path("outside/data.txt"), out / "bin/data.txt");
    Error err = x.run(path("app.zip"), out);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("symbolic link"), std::string::npos) << err.message();
    // ... and in place of a directory.
    out = path(std::string("dir-") + x.name);
    fs::create_directories(out / "deep");
    fs::create_directory_symlink(path("outside"), out / "deep/er");
    fs::create_directories(out / "bin");
    EXPECT_FALSE(x.run(path("app.zip"), out).ok());
  }
  EXPECT_EQ(readFile(path("outside/data.txt")), "untouched");
  EXPECT_EQ(readFile(path("outside/leaf.txt")), "untouched");
}

// --- progress, pause and cancel of extractZipWithProgress ---

class ZipProgressTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    ops_ = std::make_unique<OperationControl>(
        [this](const ProgressPayload& p) {
          if (p.stage != "extracting-modules") return;  // e.g. "cancelled"
          EXPECT_TRUE(p.message.empty());
          EXPECT_FALSE(p.downloaded.has_value());
          EXPECT_FALSE(p.total.has_value());
          ASSERT_TRUE(p.percent.has_value());
          percents_.push_back(*p.percent);
          if (onEvent_) onEvent_(*p.percent);
        },
        nullptr);
    ops_->setClock(clock_);
  }

  // A zip of `files` small files in central-directory order f0, f1, ...
  fs::path makeZip(int files, bool withDir = false) {
    std::string names;
    if (withDir) {
      fs::create_directories(path("src/d"));
      names += " d/";
    }
    for (int i = 0; i < files; ++i) {
      writeFile(path("src/f" + std::to_string(i)), "file " + std::to_string(i));
      names += " f" + std::to_string(i);
    }
    sh("cd src && zip -q ../a.zip" + names);
    return path("a.zip");
  }

  Error extract(const fs::path& zip) {
    return extractZipWithProgress(*ops_, zip, path("out"), "extracting-modules");
  }

  test::TestClock clock_;  // the progress throttle's clock
  std::unique_ptr<OperationControl> ops_;
  std::vector<int> percents_;
  std::function<void(int)> onEvent_;
};

TEST_F(ZipProgressTest, ArchivesWithoutFilesGiveOneEventAt100) {
  // The 22-byte end-of-central-directory record alone: an empty archive.
  writeFile(path("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ASSERT_TRUE(extract(path("empty.zip")).ok());
  EXPECT_EQ(percents_, std::vector<int>{100});

  percents_.clear();
  fs::create_directories(path("src/only/dirs"));
  sh("cd src && zip -q -r ../dirs.zip only");
  ASSERT_TRUE(extract(path("dirs.zip")).ok());
  EXPECT_EQ(percents_, std::vector<int>{100});
  EXPECT_TRUE(fs::is_directory(path("out/only/dirs")));
}

TEST_F(ZipProgressTest, EventsFollowFilesAndThrottle) {
  struct Case {
    const char* name;
    int files;
    bool withDir;
    int secondsPerTick;  // how far the fake clock moves on each reading
    std::vector<int> want;
  };
  const Case cases[] = {
      {"one file", 1, false, 0, {0, 100, 100}},
      {"directories do not count", 1, true, 5, {0, 100, 100}},
      {"clock frozen: start and end only", 4, false, 0, {0, 100, 100}},
      {"clock racing: every file", 3, true, 1, {0, 33, 66, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("src"));
    fs::remove(path("a.zip"));
    percents_.clear();
    clock_.fakeNow = true;
    clock_.tick = std::chrono::seconds(c.secondsPerTick);
    ASSERT_TRUE(extract(makeZip(c.files, c.withDir)).ok());
    EXPECT_EQ(percents_, c.want);
  }
}

TEST_F(ZipProgressTest, CancelStopsBeforeTheNextEntry) {
  fs::path zip = makeZip(4);
  clock_.fakeNow = true;
  clock_.tick = std::chrono::seconds(1);
  onEvent_ = [this](int percent) {
    if (percent == 50) ops_->cancel();
  };
  Error err = extract(zip);
  EXPECT_EQ(err, errAborted());
  EXPECT_EQ(percents_, (std::vector<int>{0, 25, 50}));
  EXPECT_TRUE(fs::exists(path("out/f0")));
  EXPECT_TRUE(fs::exists(path("out/f1")));  // written before the cancel, kept
  EXPECT_FALSE(fs::exists(path("out/f2")));
}

// One large entry: a cancel while it is being written stops it there, rather
// than after the whole entry (or, for the last entry, not at all).
TEST_F(ZipProgressTest, CancelStopsInsideALargeEntry) {
  constexpr std::uintmax_t kSize = 256u << 20;
  sh("head -c " + std::to_string(kSize) + " /dev/zero > big && zip -q big.zip big && rm big");
  std::atomic<bool> done{false};
  std::uintmax_t seenAtCancel = 0;
  std::thread canceller([&] {
    std::error_code ec;
    while (!done.load()) {
      const auto n = fs::file_size(path("out/big"), ec);
      if (!ec && n > 0) {
        seenAtCancel = n;
        ops_->cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  Error err = extract(path("big.zip"));
  done = true;
  canceller.join();
  ASSERT_GT(seenAtCancel, 0u) << "the entry was written before the cancel could be sent";
  ASSERT_LT(seenAtCancel, kSize) << "the entry was written before the cancel could be sent";
  EXPECT_EQ(err, errAborted());
  EXPECT_LT(fs::file_size(path("out/big")), kSize);
}

TEST_F(ZipProgressTest, PauseHoldsBeforeTheFirstEntryUntilResume) {
  fs::path zip = makeZip(2);
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false;
  onEvent_ = [&](int percent) {
    if (percent != 0) return;
    ops_->pause();
    std::lock_guard<std::mutex> lock(mu);
    paused = true;
    cv.notify_all();
  };
  Error result = Error::make("not run");
  std::thread worker([&] { result = extract(zip); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return paused; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(path("out/f0")));
  ops_->resume();
  worker.join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(readFile(path("out/f1")), "file 1");
}

}  // namespace
}  // namespace orvod
