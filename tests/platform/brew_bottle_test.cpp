/*
 * Tests fetching a library from a Homebrew bottle into a directory, with local servers in the
 * roles of the formula API, the registry and a foreign host. A fetch reads the formula, picks a
 * bottle key, asks the registry for a token where the bottle lives there, downloads the archive,
 * checks its digest and unpacks it. The tests follow that chain through the recorded requests, the
 * progress events and the files left behind. Within a test the servers keep their records and the
 * directory keeps its files, so repeated fetches depend on what came before.
 */
#include "platform/brew_bottle.h"

#include <gtest/gtest.h>

#include "download/file_download.h"
#include "platform/mac_version.h"
#include "platform_fixture.h"

namespace orvod::platform {
namespace {

using test::RecordedRequest;
using test::ResponseSpec;
using test::TestHttpServer;
namespace fs = std::filesystem;

class BrewBottleTest : public test::PlatformTest {
 protected:
  fs::path extra() const { return dir / "runtime-libs"; }
  // The target directory exists before each test, so tests can put a library there or empty it
  // without further setup.
  BrewBottleTest() { fs::create_directories(extra()); }

  // One real file and a chain of two links, libzstd.dylib to libzstd.1.dylib to
  // libzstd.1.5.5.dylib, so that unpacking has to deal with links as well as data.
  fs::path zstdBottle() const {
    return makeBottle(
        "zstd", {{"libzstd.1.5.5.dylib", "zstd library"}},
        {{"libzstd.1.dylib", "libzstd.1.5.5.dylib"}, {"libzstd.dylib", "libzstd.1.dylib"}});
  }
  // The flag only sets which key is preferred: true puts arm64_sonoma first, false arm64_ventura.
  // Passing it in keeps these tests independent of the macOS version they run on.
  Error fetchZstd(bool sonoma) {
    return ensureBrewLib(ops, extra(), "homebrew/core/zstd", "libzstd.dylib", sonoma);
  }
};

TEST_F(BrewBottleTest, FetchesVerifiesAndFlattensTheLibDirectory) {
  const fs::path archive = zstdBottle();
  // Both keys are offered, so the blob path checked below shows that the preferred one was taken.
  publish("zstd", archive, {"arm64_sonoma", "arm64_ventura"});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(fetchZstd(true).ok());
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(test::readFile(extra() / "libzstd.1.5.5.dylib"), "zstd library");
  EXPECT_EQ(fs::file_size(extra() / "libzstd.dylib"), 0u);  // was a link
  EXPECT_FALSE(fs::exists(extra() / "stray.dylib"));
  EXPECT_FALSE(fs::exists(extra() / "x.h"));
  EXPECT_FALSE(fs::exists(extra() / "zstd.tar.gz"));

  const std::string blob = registry.url("/v2/homebrew/core/zstd/blobs/arm64_sonoma");
  EXPECT_NE(log.find("[orvod] libzstd.dylib bottle (arm64_sonoma): " + blob + "\n"),
            std::string::npos)
      << log;
  // The log names the blob's address but must not reveal the token sent with it.
  EXPECT_EQ(log.find(kToken), std::string::npos);

  // The token is asked for without credentials and sent to the "/v2/" blob
  // only; every request carries the launcher's User-Agent.
  auto reqs = registry.requests();
  // Exactly two, in this order: the token has to be in hand before the blob is requested.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/token?scope=repository:homebrew/core/zstd:pull");
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_EQ(reqs[1].path, "/v2/homebrew/core/zstd/blobs/arm64_sonoma");
  EXPECT_EQ(reqs[1].header("Authorization"), std::string("Bearer ") + kToken);
  auto apiReqs = api.requests();
  ASSERT_EQ(apiReqs.size(), 1u);
  EXPECT_EQ(apiReqs[0].path, "/api/formula/zstd.json");
  EXPECT_FALSE(apiReqs[0].header("Authorization").has_value());
  for (const auto& r : apiReqs) EXPECT_EQ(r.header("User-Agent"), std::string(kLauncherUserAgent));
  for (const auto& r : reqs) EXPECT_EQ(r.header("User-Agent"), std::string(kLauncherUserAgent));

  auto dl = eventsOf("downloading-deps");
  ASSERT_FALSE(dl.empty());
  EXPECT_EQ(dl.back().percent, 100);
  // The total is the size of the archive as downloaded, not of the unpacked files.
  EXPECT_EQ(dl.back().total, static_cast<std::int64_t>(fs::file_size(archive)));
  auto ex = eventsOf("extracting-deps");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].message, "Распаковка библиотек");
}

TEST_F(BrewBottleTest, PresentLibraryMakesNoRequest) {
  // A non-empty file under the wanted name is enough; its content is not compared with any digest,
  // and not even the formula is requested.
  test::writeFile(extra() / "libzstd.dylib", "already here");
  ASSERT_TRUE(fetchZstd(true).ok());
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(registry.requests().empty());
}

// The running system's key is preferred, the other one taken when it is all
// the formula offers; the answer comes from "sw_vers".
TEST_F(BrewBottleTest, BottleKeyPreferenceOnBothSidesOfMacOS14) {
  struct Case {
    const char* swVers;  // "": sw_vers fails
    std::vector<std::string> offered;
    const char* fetched;
  };
  // The first two rows offer a single key, the one the system does not prefer, and it is taken all
  // the same. With both on offer, 14.0 takes arm64_sonoma and 13.0 takes arm64_ventura. A failing
  // sw_vers counts as older than 14.
  const Case cases[] = {
      {"13.6.1", {"arm64_sonoma"}, "arm64_sonoma"},
      {"15.1", {"arm64_ventura"}, "arm64_ventura"},
      {"14.0", {"arm64_ventura", "arm64_sonoma"}, "arm64_sonoma"},
      {"13.0", {"arm64_ventura", "arm64_sonoma"}, "arm64_ventura"},
      {"", {"arm64_ventura", "arm64_sonoma"}, "arm64_ventura"},
  };
  const fs::path archive = zstdBottle();
  // The server's record grows over the whole loop, so each round expects one request more than the
  // last: 1 after the first row, 5 after the fifth.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swVers);
    // Starts each round with an empty directory, so that no library from the round before can
    // satisfy the check and suppress the request.
    fs::remove_all(extra());
    fs::create_directories(extra());
    publish("zstd", archive, c.offered, &other);
    // Must come before isSonomaOrNewer() below, which turns this answer into the preferred key.
    fakeSwVers(c.swVers);
    ASSERT_TRUE(fetchZstd(isSonomaOrNewer()).ok());
    auto got = other.requests();
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(got.back().path, std::string("/bottles/zstd/blobs/") + c.fetched);
    // A bottle on another host never sees the registry token.
    EXPECT_FALSE(got.back().header("Authorization").has_value());
    seen = got.size();
  }
}

TEST_F(BrewBottleTest, NoBottleForEitherKey) {
  // The JSON lists x86_64_linux first, while the messages expect arm64_big_sur first: the
  // available keys are reported in sorted order. The keys that were looked for appear in order of
  // preference, so they swap when the flag changes.
  serveFormula("zstd", R"({"bottle":{"stable":{"files":{
      "x86_64_linux":{"url":"u","sha256":"s"},"arm64_big_sur":{"url":"u","sha256":"s"}}}}})");
  Error sonoma = fetchZstd(true);
  EXPECT_EQ(sonoma.message(),
            "brew bottle not found for platform: arm64_sonoma, arm64_ventura "
            "(available: arm64_big_sur, x86_64_linux)");
  Error ventura = fetchZstd(false);
  EXPECT_EQ(ventura.message(),
            "brew bottle not found for platform: arm64_ventura, arm64_sonoma "
            "(available: arm64_big_sur, x86_64_linux)");
  EXPECT_TRUE(registry.requests().empty());
}

TEST_F(BrewBottleTest, FormulaErrors) {
  // An HTML page in place of the formula is a parse error, and the registry is not contacted
  // because no bottle is known yet.
  serveFormula("zstd", "<html>rate limited</html>");
  Error notJson = fetchZstd(true);
  EXPECT_EQ(notJson.kind(), ErrorKind::Parse);
  EXPECT_TRUE(registry.requests().empty());

  env.set(std::string(kBrewApiBaseEnv), "http://127.0.0.1:1");
  Error unreachable = fetchZstd(true);
  EXPECT_FALSE(unreachable.ok()) << "a refused connection is an error";
}

TEST_F(BrewBottleTest, DigestMismatchDeletesTheArchive) {
  const fs::path archive = zstdBottle();
  // 64 characters is the length of a SHA-256 digest in hex, so the value is well formed and fails
  // only in the comparison.
  const std::string wrong(64, 'a');
  publish("zstd", archive, {"arm64_sonoma"}, nullptr, wrong);
  Error err = fetchZstd(true);
  ASSERT_FALSE(err.ok());
  // The message has to name the library, the expected digest and the actual one, so a report can
  // be understood without the archive, which is gone by then.
  EXPECT_NE(err.message().find("libzstd.dylib"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find(wrong), std::string::npos) << err.message();
  EXPECT_NE(err.message().find(sha256Of(archive)), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(extra() / "zstd.tar.gz"));
  EXPECT_FALSE(fs::exists(extra() / "libzstd.1.5.5.dylib"));
  // No extraction event means that the digest is checked before anything is unpacked.
  EXPECT_TRUE(eventsOf("extracting-deps").empty());

  // The formula's digest is compared without regard to letter case.
  std::string upper = sha256Of(archive);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  publish("zstd", archive, {"arm64_sonoma"}, nullptr, upper);
  EXPECT_TRUE(fetchZstd(true).ok());
}

TEST_F(BrewBottleTest, DownloadWithoutLengthAndFailedStatus) {
  // The final false makes the server leave out the content length. Without it no percentage can be
  // worked out, so events carry no percent and a total of 0, and the fetch still succeeds.
  publish("zstd", zstdBottle(), {"arm64_sonoma"}, nullptr, "", false);
  ASSERT_TRUE(fetchZstd(true).ok());
  auto dl = eventsOf("downloading-deps");
  ASSERT_FALSE(dl.empty());
  for (const auto& e : dl) {
    EXPECT_FALSE(e.percent.has_value());
    EXPECT_EQ(e.total, 0);
    EXPECT_TRUE(e.message.empty());
  }

  // The files of the successful fetch have to go, or the library could count as present and the
  // 404 would not be reached.
  fs::remove(extra() / "libzstd.dylib");
  fs::remove(extra() / "libzstd.1.5.5.dylib");
  const std::string gone = other.url("/bottles/gone");
  serveFormula("zstd", R"({"bottle":{"stable":{"files":{"arm64_sonoma":{"url":")" + gone +
                           R"(","sha256":"00"}}}}})");
  // The short digest "00" plays no part: the status fails the download before there is a file to
  // compare.
  EXPECT_EQ(fetchZstd(true).message(), "download failed: 404 Not Found (" + gone + ")");
}

TEST_F(BrewBottleTest, TokenFailuresAreIgnoredAndNeverShown) {
  route(registry, "/token", [](const RecordedRequest&) {
    ResponseSpec s;
    s.status = 401;
    return s;
  });
  // Asked directly, the token function does report its failure; it is ensureBrewLib that carries
  // on without a token.
  auto denied = getGhcrToken(ops, "homebrew/core/zstd");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "token request failed: 401 Unauthorized");

  // The download then goes without authorisation.
  publish("zstd", zstdBottle(), {"arm64_sonoma"});
  route(registry, "/token", [](const RecordedRequest&) {
    ResponseSpec s;
    s.status = 401;
    return s;
  });
  ASSERT_TRUE(fetchZstd(true).ok());
  for (const auto& r : registry.requests()) EXPECT_FALSE(r.header("Authorization").has_value());

  // A cut-off token response fails without repeating what it held.
  route(registry, "/token", [](const RecordedRequest&) {
    ResponseSpec s;
    // The JSON breaks off inside the string value, so the parser fails right at the secret. An
    // error text that quoted its input would leak it.
    s.body = R"({"token":"secret-part)";
    return s;
  });
  auto cut = getGhcrToken(ops, "homebrew/core/zstd");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), ErrorKind::Parse);
  EXPECT_EQ(cut.error().message().find("secret-part"), std::string::npos) << cut.error().message();
}

TEST_F(BrewBottleTest, CancelDuringTheBottleDownloadIsAborted) {
  const fs::path archive = zstdBottle();
  const std::string data = test::readFile(archive);
  publish("zstd", archive, {"arm64_sonoma"});
  // Takes the place of the published blob route: 10 bytes arrive, then the transfer hangs until it
  // is cancelled.
  route(registry, "/v2/homebrew/core/zstd/blobs/arm64_sonoma", [data](const RecordedRequest&) {
    ResponseSpec s;
    s.body = data;
    s.fault = test::Fault::StallMidBody;
    s.faultAfter = 10;
    return s;
  });
  (void)ops.beginOperation();
  // The token is request one and the blob request two, so a count of 2 means that the bottle
  // download has begun. The further 20 ms let the first bytes through, so the cancel lands
  // mid-body.
  std::thread canceller([this] {
    while (registry.requests().size() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ops.cancel();
  });
  Error err = fetchZstd(true);
  canceller.join();
  EXPECT_EQ(err, errAborted());
}

}  // namespace
}  // namespace orvod::platform
