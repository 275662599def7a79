/*
 * Exercises the plain download, which fetches a whole file in each attempt, and the retry wrapper
 * around it. A test server plays both good and broken answers, and the tests then compare the file
 * on disk, the requests the server recorded, and the events and pauses the fixture collected. The
 * first two tests settle which URLs count as the registry's and then watch real requests to see
 * where the token goes. The server's request list grows for the length of a test, so later checks
 * in a test count from what was there before.
 */
#include "download/file_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "download/registry_settings.h"
#include "download_fixture.h"
#include "support/http_test_server.h"

namespace orvod {
namespace {

using test::Fault;
using test::RecordedRequest;
using test::ResponseSpec;
using test::TestHttpServer;
namespace fs = std::filesystem;

class FileDownloadTest : public test::DownloadTest {
 protected:
  fs::path target() const { return dir / "bottle.tar.gz"; }
  ByteProgressFn recordProgress() {
    return [this](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  }
  std::string data = test::patternBytes(150000);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // Declared last, so it is destroyed first, while the data that the handlers read through the
  // fixture still exists.
  TestHttpServer server;
};

TEST(RegistrySettingsTest, TokenUrlsAreTheRegistrysV2PathOnly) {
  test::ScopedEnv env;
  // A value set in the surrounding environment would change the default checked next.
  env.unset(std::string(kRegistryBaseEnv));
  EXPECT_EQ(registryBaseUrl(), "https://ghcr.io");
  struct Case {
    const char* url;
    bool token;
  };
  Case cases[] = {
      {"https://ghcr.io/v2/homebrew/core/zstd/blobs/sha256:ab", true},
      {"https://GHCR.io:443/v2/x", true},
      {"https://ghcr.io/token?scope=repository:homebrew/core/zstd:pull", false},
      {"https://ghcr.io/v2", false},
      {"http://ghcr.io/v2/x", false},  // never in the clear
      {"https://ghcr.io:8443/v2/x", false},
      {"https://ghcr.io.example.test/v2/x", false},
      {"https://example.test/ghcr.io/v2/x", false},
      {"https://example.test/?u=ghcr.io/v2/x", false},
      {"https://user@ghcr.io/v2/x", false},
      {"not a url ghcr.io/v2/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRegistryApiUrl(c.url), c.token) << c.url;

  // The spaces around the value and its last slash are dropped. The override replaces the default
  // rather than adding to it, so the ghcr.io URL that passed above no longer gets the token.
  env.set(std::string(kRegistryBaseEnv), "  http://127.0.0.1:5000/ ");
  EXPECT_EQ(registryBaseUrl(), "http://127.0.0.1:5000");
  EXPECT_TRUE(isRegistryApiUrl("http://127.0.0.1:5000/v2/a"));
  EXPECT_FALSE(isRegistryApiUrl("https://ghcr.io/v2/a"));
  // A value of spaces only counts as unset and brings the default back.
  env.set(std::string(kRegistryBaseEnv), " ");
  EXPECT_EQ(registryBaseUrl(), "https://ghcr.io");
}

// Every request carries the launcher's User-Agent; the token goes to the
// registry's "/v2/" URLs and nowhere else, not even after a redirect.
TEST_F(FileDownloadTest, TokenOnlyForTheRegistrysV2Urls) {
  TestHttpServer registry;
  TestHttpServer other;
  env.set(std::string(kRegistryBaseEnv), registry.url(""));
  // This goes into a path on the other server, so that the registry's address appears in a URL
  // that does not lead to it.
  const std::string hostPort = "127.0.0.1:" + std::to_string(registry.port());
  auto ok = [](const RecordedRequest&) {
    ResponseSpec s;
    s.body = "ok";
    return s;
  };
  registry.on("GET", "/v2/homebrew/core/zstd/blobs/sha256:1", ok);
  registry.on("GET", "/token", ok);
  // The answer sends the client from one server to the other, so this single download leaves one
  // request on each. The first must carry the token and the second must not.
  registry.on("GET", "/v2/redirect", [&](const RecordedRequest&) {
    ResponseSpec s;
    s.status = 307;
    s.headers.emplace_back("Location", other.url("/blob"));
    return s;
  });
  for (const char* p : {"/v2/x", "/blob"}) other.on("GET", p, ok);
  other.on("GET", "/" + hostPort + "/v2/x", ok);
  struct Case {
    std::string url;
    std::string token;
    bool registryGetsToken;
  };
  Case cases[] = {
      {registry.url("/v2/homebrew/core/zstd/blobs/sha256:1"), "s3cret", true},
      {registry.url("/v2/homebrew/core/zstd/blobs/sha256:1"), "", false},
      {registry.url("/token?scope=repository:x:pull"), "s3cret", false},
      {other.url("/v2/x"), "s3cret", false},
      {other.url("/" + hostPort + "/v2/x"), "s3cret", false},
      {registry.url("/v2/redirect"), "s3cret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " token=" + c.token);
    // Both servers serve every row, so the counts taken here separate the requests of this row
    // from the earlier ones.
    std::size_t seenRegistry = registry.requests().size();
    std::size_t seenOther = other.requests().size();
    Error err = downloadFile(ops, c.url, target(), c.token, nullptr);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(test::readFile(target()), "ok");
    auto regs = registry.requests();
    auto others = other.requests();
    std::vector<RecordedRequest> fresh(regs.begin() + static_cast<long>(seenRegistry), regs.end());
    fresh.insert(fresh.end(), others.begin() + static_cast<long>(seenOther), others.end());
    ASSERT_FALSE(fresh.empty());
    for (const auto& r : fresh) {
      EXPECT_EQ(r.header("User-Agent"), std::string(kLauncherUserAgent));
      // Path and Host are both needed: "/v2/x" on the other server has the right path but the
      // wrong port in Host. The redirected "/blob" fails both tests, so it must arrive without the
      // header although its row expects the registry to get the token.
      bool toRegistry = r.path.starts_with("/v2/") && r.header("Host").value_or("") == hostPort;
      auto auth = r.header("Authorization");
      if (toRegistry && c.registryGetsToken) {
        EXPECT_EQ(auth, "Bearer s3cret") << r.target;
      } else {
        EXPECT_FALSE(auth) << r.target;
      }
    }
  }
}

TEST_F(FileDownloadTest, ProgressStatusAndPartialFile) {
  std::atomic<int> calls{0};
  server.on("GET", "/ok", [&](const RecordedRequest&) {
    ResponseSpec s;
    s.body = data;
    // The old value of the counter is tested, so the first request sees 0 and gets a length, and
    // the second one does not.
    s.omitContentLength = calls++ > 0;
    return s;
  });
  server.on("GET", "/drop", [&](const RecordedRequest&) {
    ResponseSpec s;
    s.body = data;
    s.fault = Fault::CloseMidBody;
    s.faultAfter = 80000;
    return s;
  });

  // With a length: throttled events and a final one with the real counts.
  ASSERT_TRUE(downloadFile(ops, server.url("/ok"), target(), "", recordProgress()).ok());
  EXPECT_EQ(test::readFile(target()), data);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>(150000, 150000)));
  for (const auto& [done, total] : progress) EXPECT_EQ(total, 150000);

  // Without one the total is 0.
  progress.clear();
  ASSERT_TRUE(downloadFile(ops, server.url("/ok"), target(), "", recordProgress()).ok());
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>(150000, 0)));

  // A status outside 2xx names the status and the URL.
  Error missing = downloadFile(ops, server.url("/missing"), target(), "", nullptr);
  // No handler is set for this path, and the server answers it with 404.
  EXPECT_EQ(missing.message(), "download failed: 404 Not Found (" + server.url("/missing") + ")");

  // A drop leaves what was written.
  Error dropped = downloadFile(ops, server.url("/drop"), target(), "", nullptr);
  EXPECT_TRUE(dropped.is(ErrorKind::UnexpectedEof)) << dropped.message();
  // How many of the 80000 bytes reach the file is left open. It must only hold some, and they must
  // be the start of the data.
  auto kept = test::readFile(target());
  EXPECT_GT(kept.size(), 0u);
  EXPECT_EQ(kept, data.substr(0, kept.size()));
}

// The size check is asked with the whole length before the file is made;
// its refusal ends the download without a retry.
TEST_F(FileDownloadTest, SizeCheckComesBeforeTheFileIsMade) {
  server.on("GET", "/", [&](const RecordedRequest&) { return ResponseSpec{.body = data}; });
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  const Error refusal(ErrorKind::DiskFull, "Not enough disk space: test");
  Error err = downloadFileWithRetry(ops, server.url("/"), target(), "", nullptr, "",
                                    [&](std::int64_t incoming, std::int64_t total) {
                                      asked.emplace_back(incoming, total);
                                      return refusal;
                                    });
  EXPECT_EQ(err, refusal);
  // Nothing is resumed here, so what is still to come equals the whole, 150000 both times. The
  // single entry also shows that the check is asked once.
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{150000, 150000}}));
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(pauses().empty());

  // An empty Error from the check lets the download go on.
  ASSERT_TRUE(
      downloadFile(ops, server.url("/"), target(), "", nullptr, [](std::int64_t, std::int64_t) {
        return Error();
      }).ok());
  EXPECT_EQ(test::readFile(target()), data);
}

TEST_F(FileDownloadTest, RetryStartsEachAttemptFromAnEmptyFile) {
  std::atomic<int> calls{0};
  server.on("GET", "/", [&](const RecordedRequest&) {
    ResponseSpec s;
    s.body = data;
    // Requests one and two are reset after 70000 bytes and the third is served whole, which gives
    // two pauses, 1000 and 2000 ms, and the messages for attempts 2 and 3.
    if (calls++ < 2) {
      s.fault = Fault::ResetMidBody;
      s.faultAfter = 70000;
    }
    return s;
  });
  // If an attempt appended instead of starting empty, this text or the bytes of a broken attempt
  // would show up in the comparison below.
  test::writeFile(target(), "old content that must go");
  testing::internal::CaptureStderr();
  Error err = downloadFileWithRetry(ops, server.url("/"), target(), "", nullptr, "dotnet");
  // The capture is ended before the first ASSERT, because an early return would leave it running
  // and a later capture in the same process would fail.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(test::readFile(target()), data);
  for (const auto& r : server.requests()) EXPECT_FALSE(r.header("Range"));
  EXPECT_EQ(pauses(), (std::vector<long>{1000, 2000}));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Повтор подключения 2/5", "Повтор подключения 3/5"}));
  for (const auto& e : events()) EXPECT_EQ(e.stage, "dotnet");
  EXPECT_NE(log.find("[orvod] download retry 2/5: "), std::string::npos) << log;
  EXPECT_NE(log.find("[orvod] download retry 3/5: "), std::string::npos) << log;
}

TEST_F(FileDownloadTest, RetryGivesUpOnTheFifthOrANonRetryableError) {
  server.on("GET", "/drop", [&](const RecordedRequest&) {
    ResponseSpec s;
    s.body = data;
    s.fault = Fault::CloseMidBody;
    s.faultAfter = 1000;
    return s;
  });
  Error err = downloadFileWithRetry(ops, server.url("/drop"), target(), "", nullptr, "");
  EXPECT_TRUE(err.is(ErrorKind::UnexpectedEof)) << err.message();
  EXPECT_EQ(server.requests().size(), 5u);
  // Five attempts have four gaps, and the pause before attempt n+1 is n times 1000 ms. Nothing is
  // slept or announced after the last failure.
  EXPECT_EQ(pauses(), (std::vector<long>{1000, 2000, 3000, 4000}));
  EXPECT_EQ(messages().size(), 4u);
  // An empty stage argument falls back to this name, while the test above passes its own.
  for (const auto& e : events()) EXPECT_EQ(e.stage, "downloading-content");

  clearRecords();
  Error missing = downloadFileWithRetry(ops, server.url("/missing"), target(), "", nullptr, "");
  EXPECT_EQ(missing.message(), "download failed: 404 Not Found (" + server.url("/missing") + ")");
  // clearRecords leaves the server's list alone, so this is the five drops plus a single request
  // for the 404, which is not retried.
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_TRUE(pauses().empty());

  ops.cancel();
  EXPECT_EQ(downloadFileWithRetry(ops, server.url("/drop"), target(), "", nullptr, ""),
            errAborted());
  // The count has not moved: the pending cancel stopped the call before it sent anything.
  EXPECT_EQ(server.requests().size(), 6u);
}

}  // namespace
}  // namespace orvod
