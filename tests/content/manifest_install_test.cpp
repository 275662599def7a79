// The manifest install against a game server on loopback: manifest fetch,
// one POST for what is missing, records verified and stored, rows linked.
#include "content/manifest_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/service.h"
#include "content/content_download.h"
#include "content/dependencies.h"
#include "content_stream.h"
#include "install_fixture.h"
#include "support/http_test_server.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using test::Record;
using test::ServiceFixture;

// A game server publishing `files` (in manifest order) through a manifest
// and the content download endpoint. Records alternate between raw bytes
// and Zstandard frames with and without a content size.
class GameServer {
 public:
  // The list goes in before the handlers are registered, so the first GET already finds a
  // manifest. Handlers and setters lock the same mutex, which lets a test change what is served
  // between installs.
  explicit GameServer(std::vector<std::pair<std::string, std::string>> files) {
    publish(std::move(files));
    http.on("GET", "/manifest", [this](const test::RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      // Counts down one failure per GET: with 2 and 503, the first two requests get 503 and the
      // third gets the manifest.
      if (manifestFailures_ > 0) {
        --manifestFailures_;
        return test::ResponseSpec{.status = manifestFailStatus_};
      }
      return test::ResponseSpec{.body = text_};
    });
    // The request body is a run of four-byte little-endian indices. Each is a position in files_,
    // which is also the line order of the manifest text, so publish() must keep the two in step.
    http.on("POST", "/download", [this](const test::RecordedRequest& req) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string body;
      test::putU32(body, 1);
      for (std::size_t off = 0; off + 4 <= req.body.size(); off += 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(req.body.data() + off);
        // The top byte is widened to unsigned before the shift, because a value of 128 or more
        // shifted by 24 does not fit a signed int.
        const std::uint32_t index = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        const auto& [path, data] = files_.at(index);
        const auto served = overrides_.count(path) ? overrides_.at(path) : data;
        // The kind follows the position in the request, not the file index: off / 4 is the record
        // number, so records 0, 1, 2, 3 get kinds 1, 2, 3, 1. A request for files 3 and 6
        // therefore uses kinds 1 and 2.
        test::putRecord(body, served, static_cast<Record>(1 + off / 4 % 3));
      }
      // Starts from the test's spec so that its status, headers, chunking or fault apply to a
      // complete stream; only the body is replaced.
      test::ResponseSpec spec = download_;
      spec.body = body;
      return spec;
    });
  }

  // Replaces the list and the manifest text together under one lock. The text's hash changes with
  // it, so a build() taken before a publish no longer matches what is served. Overrides are kept.
  void publish(std::vector<std::pair<std::string, std::string>> files) {
    std::lock_guard<std::mutex> lock(mu_);
    files_ = std::move(files);
    text_ = "Zendro Content Manifest 1\n";
    for (const auto& [path, data] : files_) text_ += test::hashHexOf(data) + " " + path + "\n";
  }
  // Serve other bytes for `path` than the manifest promises.
  void serveInstead(const std::string& path, const std::string& data) {
    // The manifest text is left alone, so it still carries the hash of the original bytes and the
    // record served for this path disagrees with it.
    std::lock_guard<std::mutex> lock(mu_);
    overrides_[path] = data;
  }
  void failManifest(int times, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    manifestFailures_ = times;
    manifestFailStatus_ = status;
  }
  void downloadSpec(test::ResponseSpec spec) {
    std::lock_guard<std::mutex> lock(mu_);
    download_ = std::move(spec);
  }

  // The hash is computed from the current text at the time of the call, so call this after
  // publish().
  ContentBuild build() {
    std::lock_guard<std::mutex> lock(mu_);
    return ContentBuild{.manifestUrl = http.url("/manifest"),
                        .manifestDownloadUrl = http.url("/download"),
                        .manifestHash = test::hashHexOf(text_),
                        .forkId = "fork",
                        .version = "1",
                        .engineVersion = "2.5.0"};
  }

  std::vector<test::RecordedRequest> posts() const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : http.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  test::TestHttpServer http;

 private:
  // Guards the members below, which the handlers read while a test may be setting them.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::map<std::string, std::string> overrides_;
  std::string text_;
  int manifestFailures_ = 0;
  int manifestFailStatus_ = 500;
  test::ResponseSpec download_;
};

// Only modA resolves, to 3.1.0. Other names get an empty string, which leaves them without a
// dependency row: modB in kBuildFiles is listed but not stored.
InstallServices testServices() {
  InstallServices s;
  s.loadModules = []() -> Result<ModuleResolver> {
    return ModuleResolver([](const std::string& module, const std::string&) {
      return module == "modA" ? std::string("3.1.0") : std::string();
    });
  };
  return s;
}

// Turns a POST body back into text to compare: the bytes 3 0 0 0 6 0 0 0 become "3,6". An empty
// body gives an empty string.
std::string indicesOf(const std::string& body) {
  std::string out;
  for (std::size_t off = 0; off + 4 <= body.size(); off += 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + off);
    out += (out.empty() ? "" : ",") + std::to_string(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24);
  }
  return out;
}

// Flattens each event to one line, adding only the parts that are set, so order and content can be
// compared as strings. A byte count without a total is shown with -1 after the slash.
std::vector<std::string> describe(const std::vector<ProgressPayload>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string d = e.stage;
    if (!e.message.empty()) d += " " + e.message;
    if (e.percent) d += " " + std::to_string(*e.percent) + "%";
    if (e.downloaded) d += " " + std::to_string(*e.downloaded) + "/" + std::to_string(e.total.value_or(-1));
    out.push_back(d);
  }
  return out;
}

class ManifestInstall : public ::testing::Test {
 protected:
  test::NoProxies noProxies;
};

// With the error code passed in, a missing downloads directory yields an empty range and so a
// count of 0. A test that needs the directory to exist has to check that separately.
int streamFiles(const ServiceFixture& f) {
  int streams = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(f.svc->downloadsDir, ec)) {
    streams += e.path().filename().string().starts_with("manifest-content-");
  }
  return streams;
}

// Six paths but five distinct contents, since data/a.txt and its copy hold the same bytes. The
// order matters: tests name files by index, such as 3 for data/sub dir/b.txt. The list also covers
// an empty file, a path with a space and one large enough to need several reads.
const std::vector<std::pair<std::string, std::string>> kBuildFiles = {
    {"bin/game.dll", std::string(300000, 'g')},
    {"manifest.yml", "modules:\n  - modA\n  - modB\n"},
    {"data/a.txt", "same bytes"},
    {"data/sub dir/b.txt", "bravo"},
    {"data/copy-of-a.txt", "same bytes"},
    {"empty.txt", ""},
};

TEST_F(ManifestInstall, FullInstallStoresRowsOnceAndReportsProgressInOrder) {
  ServiceFixture f;
  GameServer server(kBuildFiles);
  OperationScope op(f.svc->ops());
  auto id = installFromManifest(f.svc->contentSite(), server.build(), testServices());
  ASSERT_TRUE(id.ok()) << id.error().message();

  const auto posts = server.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(indicesOf(posts[0].body), "0,1,2,3,4,5");  // the repeated hash is asked for again
  EXPECT_EQ(posts[0].header("X-Zendro-Download-Protocol"), "1");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(posts[0].header("Accept-Encoding"), "identity");

  std::vector<std::string> expectedRows;
  for (const auto& [path, data] : kBuildFiles)
    expectedRows.push_back(path + "=" + test::hashHexOf(data));
  // manifestRows() orders by path alone, while this sorts path and hash together. The two agree as
  // long as no path in the list is the beginning of another.
  std::sort(expectedRows.begin(), expectedRows.end());
  EXPECT_EQ(f.manifestRows(*id), expectedRows);
  // Six files give five rows, because the two copies of "same bytes" share one.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 5);
  EXPECT_EQ(findMatchingContentVersion(f.svc->db(), server.build().manifestHash, ""), *id);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentEngineDependency WHERE VersionId = " +
                    std::to_string(*id)),
            2);  // Zendro and modA; modB does not resolve
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentEngineDependency WHERE ModuleName = 'modA' AND "
                    "ModuleVersion = '3.1.0'"),
            1);

  // Byte progress of the spooling is throttled to one a second, so a fast
  // loopback transfer shows none. Processing reaches 100% when the reader
  // takes the last chunk of the stream file, which may fall inside the records.
  auto events = describe(f.events());
  // The percentage event of processing has no fixed place, so it is taken out and the remaining
  // events are compared as an exact list. The processing event that carries only a message has no
  // percent sign and stays in the rest.
  std::vector<std::string> processing, rest;
  for (const auto& e : events) {
    (e.starts_with("processing-content ") && e.find('%') != std::string::npos ? processing : rest)
        .push_back(e);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"fetching-manifest Downloading manifest",
                                            "downloading-content Downloading 6 files",
                                            "processing-content Чтение и распаковка контента",
                                            "installing-content Установка контента",
                                            "installing-content 100%",
                                            "ingesting Building manifest database"}));
  ASSERT_EQ(processing.size(), 1u);
  EXPECT_TRUE(processing[0].starts_with("processing-content 100% ")) << processing[0];
  // Positions 0 to 2 are the manifest, download and processing messages. The 100% event may come
  // at 3, right after them, or at 4, after the installing message, but not after
  // "installing-content 100%".
  const auto at = std::find(events.begin(), events.end(), processing[0]) - events.begin();
  EXPECT_GT(at, 2);
  EXPECT_LT(at, 5);

  // Nothing is left in the downloads directory.
  EXPECT_TRUE(fs::is_empty(f.svc->downloadsDir));
}

TEST_F(ManifestInstall, UpdatesAskOnlyForWhatIsMissing) {
  ServiceFixture f;
  GameServer server(kBuildFiles);
  OperationScope op(f.svc->ops());
  ASSERT_TRUE(installFromManifest(f.svc->contentSite(), server.build(), testServices()).ok());

  auto changed = kBuildFiles;
  // Index 3 gets new bytes and the appended file becomes index 6; the other five files are already
  // stored. That is where "3,6" and "2 files" below come from.
  changed[3].second = "bravo, changed";
  changed.push_back({"new/file.bin", "new"});
  server.publish(changed);
  f.clearEvents();
  auto second = installFromManifest(f.svc->contentSite(), server.build(), testServices());
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(server.posts().size(), 2u);
  EXPECT_EQ(indicesOf(server.posts()[1].body), "3,6");
  EXPECT_EQ(describe(f.events())[1], "downloading-content Downloading 2 files");

  // The same build again: nothing is missing, so nothing is requested.
  f.clearEvents();
  auto third = installFromManifest(f.svc->contentSite(), server.build(), testServices());
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(server.posts().size(), 2u);
  EXPECT_EQ(describe(f.events()), (std::vector<std::string>{"fetching-manifest Downloading manifest",
                                                            "ingesting Building manifest database"}));
  EXPECT_EQ(f.manifestRows(*second), f.manifestRows(*third));
  // Installing an identical build still adds a version of its own: two distinct builds and one
  // repeat make three, with the last two linking the same rows.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion"), 3);
}

TEST_F(ManifestInstall, FailuresDiscardTheVersionAndItsContent) {
  struct Case {
    const char* name;
    bool skipHash;
    std::function<void(GameServer&)> setup;
    std::string message;
  };
  // The bad file is index 3, so valid records come before it in the stream. With skip-hash on, its
  // wrong bytes pass the hash check, but the manifest's hash still matches no stored content, so
  // the install fails later and with another message.
  const std::vector<Case> cases = {
      {"content hash mismatch", false,
       [](GameServer& s) { s.serveInstead("data/sub dir/b.txt", "not bravo"); },
       "Content hash mismatch for data/sub dir/b.txt"},
      {"mismatch let through by skip-hash", true,
       [](GameServer& s) { s.serveInstead("data/sub dir/b.txt", "not bravo"); },
       "Missing content for data/sub dir/b.txt"},
      {"gzip stream", false,
       [](GameServer& s) {
         s.downloadSpec(test::ResponseSpec{.headers = {{"Content-Encoding", "gzip"}}});
       },
       "Unsupported stream encoding: gzip"},
      {"download endpoint fails", false,
       [](GameServer& s) { s.downloadSpec(test::ResponseSpec{.status = 502}); },
       "Unexpected status: 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env("ORVO_SKIP_HASH", c.skipHash ? std::optional<std::string>("1") : std::nullopt);
    ServiceFixture f;
    GameServer server(kBuildFiles);
    c.setup(server);
    OperationScope op(f.svc->ops());
    auto id = installFromManifest(f.svc->contentSite(), server.build(), testServices());
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), c.message);
    // Both tables must be empty, which means the good records ahead of the failing one are gone as
    // well as the version.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 0);
    EXPECT_EQ(streamFiles(f), 0);
  }
}

// With the length of the stream known, an install that cannot fit fails
// before a byte of it is written; without a length nothing is checked.
TEST_F(ManifestInstall, TooLittleSpaceFailsBeforeTheStreamIsWritten) {
  ServiceFixture f;
  GameServer server(kBuildFiles);
  // 10 << 20 is 10,485,760 bytes, which the message below rounds to 0.01 GB. The limit stays in
  // force for the second install too.
  test::ScopedEnv freeBytes("ORVOD_TEST_FREE_BYTES", std::to_string(10 << 20));
  std::atomic<bool> read{false};  // the stream reached the file and was read
  f.onEvent = [&](const ProgressPayload& p) {
    if (p.stage == "processing-content") read = true;
  };
  {
    // The inner block ends this operation before another one is opened on the same service further
    // down.
    OperationScope op(f.svc->ops());
    auto id = installFromManifest(f.svc->contentSite(), server.build(), testServices());
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().is(ErrorKind::DiskFull));
    EXPECT_EQ(id.error().message(), "Not enough disk space: 0.02 GB needed, 0.01 GB free on " +
                                        f.svc->downloadsDir.string());
  }
  // The request has to be sent before space can be judged, since the stream's length comes with
  // the response.
  EXPECT_EQ(server.posts().size(), 1u);
  EXPECT_FALSE(read);
  EXPECT_TRUE(fs::is_empty(f.svc->downloadsDir));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion"), 0);

  // A chunked response carries no length, so the same install under the same limit now goes
  // through.
  server.downloadSpec(test::ResponseSpec{.chunked = true});
  OperationScope op(f.svc->ops());
  auto id = installFromManifest(f.svc->contentSite(), server.build(), testServices());
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 5);
}

TEST_F(ManifestInstall, GzipIsRefusedBeforeAnythingIsWritten) {
  ServiceFixture f;
  GameServer server(kBuildFiles);
  server.downloadSpec(test::ResponseSpec{.headers = {{"Content-Encoding", "gzip"}}});
  OperationScope op(f.svc->ops());
  ASSERT_FALSE(installFromManifest(f.svc->contentSite(), server.build(), testServices()).ok());
  // The encoding is rejected on the response headers, before even the directory is created. In the
  // space test above, by contrast, it exists and is empty.
  EXPECT_FALSE(fs::exists(f.svc->downloadsDir));
}

TEST_F(ManifestInstall, ManifestFetchRetriesAndErrors) {
  struct Case {
    const char* name;
    int failures;
    int status;
    std::string hashOverride;
    std::string message;  // empty: success
    int gets;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  using ms = std::chrono::milliseconds;
  // The pause grows by 500 ms with each attempt: 500, 1000, 1500, 2000. Five failures use up all
  // five attempts and give four pauses, as none follows the last. A 404 or a wrong digest is not
  // tried again.
  const std::vector<Case> cases = {
      {"two 503s then success", 2, 503, "", "", 3, {ms(500), ms(1000)}},
      {"429 is retried", 1, 429, "", "", 2, {ms(500)}},
      {"five 500s", 5, 500, "", "Unexpected status: 500", 5, {ms(500), ms(1000), ms(1500), ms(2000)}},
      {"404 fails at once", 1, 404, "", "Unexpected status: 404", 1, {}},
      {"digest differs", 0, 200, std::string(64, '0'), "Manifest hash mismatch", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    GameServer server(kBuildFiles);
    server.failManifest(c.failures, c.status);
    auto build = server.build();
    if (!c.hashOverride.empty()) build.manifestHash = c.hashOverride;
    OperationScope op(f.svc->ops());
    auto id = installFromManifest(f.svc->contentSite(), build, testServices());
    EXPECT_EQ(id.ok(), c.message.empty());
    if (!id.ok()) {
      EXPECT_EQ(id.error().message(), c.message);
    }
    // The server sees only GETs and POSTs here, so taking the POSTs away leaves the manifest
    // fetches. Successful cases make a POST as well.
    EXPECT_EQ(static_cast<int>(server.http.requests().size()) - static_cast<int>(server.posts().size()),
              c.gets);
    EXPECT_EQ(f.clock.sleeps(), c.sleeps);
  }
}

TEST_F(ManifestInstall, InvalidManifestHashUnderSkipHash) {
  test::ScopedEnv env("ORVO_SKIP_HASH", "1");
  ServiceFixture f;
  GameServer server(kBuildFiles);
  auto build = server.build();
  // Not valid hex. Skip-hash lets the mismatch with the manifest pass, so the install gets as far
  // as decoding the hash and must fail there without leaving a version.
  build.manifestHash = "zz";
  OperationScope op(f.svc->ops());
  auto id = installFromManifest(f.svc->contentSite(), build, testServices());
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.error().message().starts_with("invalid manifest hash: ")) << id.error().message();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion"), 0);
}

TEST_F(ManifestInstall, CancelWhileDownloadingRemovesTheStreamFileAndDiscards) {
  ServiceFixture f;
  GameServer server(kBuildFiles);
  // The body stops after 1000 bytes, so the install is still waiting when the other thread cancels
  // it.
  server.downloadSpec(test::ResponseSpec{.fault = test::Fault::StallMidBody, .faultAfter = 1000});
  std::atomic<bool> done{false};
  // Polls from a second thread because the install blocks this one. It ends after cancelling or
  // once done is set, so the join below returns even if the install fails early.
  std::thread canceller([&] {
    // Cancel once part of the body is on disk.
    while (!done) {
      std::error_code ec;
      if (fs::exists(f.svc->downloadsDir, ec)) {
        for (const auto& e : fs::directory_iterator(f.svc->downloadsDir, ec)) {
          if (e.file_size(ec) >= 1000) {
            f.svc->ops().cancel();
            return;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Result<std::int64_t> id = Error::make("not run");
  {
    OperationScope op(f.svc->ops());
    id = installFromManifest(f.svc->contentSite(), server.build(), testServices());
  }
  done = true;
  canceller.join();
  server.http.stop();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), errAborted());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion"), 0);
  // Asserted first because streamFiles() also returns 0 when the directory is missing.
  ASSERT_TRUE(fs::exists(f.svc->downloadsDir));
  EXPECT_EQ(streamFiles(f), 0);  // never read again, so not kept
}

TEST_F(ManifestInstall, CancelWhileProcessingDiscardsStoredContent) {
  // An earlier install shares content that must survive.
  ServiceFixture f;
  GameServer server(std::vector<std::pair<std::string, std::string>>{{"shared.txt", "shared"}});
  {
    OperationScope op(f.svc->ops());
    ASSERT_TRUE(installFromManifest(f.svc->contentSite(), server.build(), testServices()).ok());
  }
  // The stream is read to its end inside the big record, which reports
  // processing at 100%; the cancel then stops the record after it.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 31 % 251);
  // Indices 0 to 2 are small records handled before the big one, so there is stored content to
  // discard. shared.txt is already in the database and is not requested, which leaves d.txt as the
  // record after big.bin.
  server.publish({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"big.bin", big},
                  {"d.txt", "d"}, {"shared.txt", "shared"}});
  // Set only after the first install has finished, so that one is not cancelled. Testing for a
  // percentage skips the earlier message-only event, which comes before any record has been
  // processed.
  f.onEvent = [&](const ProgressPayload& p) {
    if (p.stage == "processing-content" && p.percent) f.svc->ops().cancel();
  };
  OperationScope op(f.svc->ops());
  auto id = installFromManifest(f.svc->contentSite(), server.build(), testServices());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), errAborted());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion"), 1);
  // The one row left is "shared", still used by the first version.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM Content"), 1);
}

}  // namespace
}  // namespace orvod
