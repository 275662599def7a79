// The zip install with the real resumable download against a loopback server
// that drops the first transfer half-way.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "app/service.h"
#include "content/zip_install.h"
#include "download/resume_download.h"
#include "install_fixture.h"
#include "support/http_test_server.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;

// Serves a zip from a loopback server that cuts the first response at half its length, runs
// installFromZip with downloadWithResume as its download service, then checks both the requests
// seen and the installed result. The handler's call counter picks the answer: the first request
// gets the cut body, later ones go through serveBytes. The server and the install share one zip
// and its hash, so a wrongly joined download would show in the file comparison. The manifest and
// database checks then confirm that the resumed file was installed.
TEST(ZipInstallResume, ResumesAfterAMidBodyDropAndStoresTheFiles) {
  test::NoProxies noProxies;
  test::ServiceFixture f;
  std::string big;
  // The bytes repeat with period 251, so halves joined at a wrong offset give different content
  // unless the error is a multiple of 251.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 131 % 251);
  test::putFile(f.dir / "tree/big.bin", big);
  test::putFile(f.dir / "tree/small.txt", "small");
  const auto zipPath = f.dir / "src.zip";
  // -0 stores without compression, so the archive stays above 200000 bytes and the half-way cut
  // falls inside big.bin.
  test::runShell("cd '" + (f.dir / "tree").string() + "' && zip -q -0 -r '" + zipPath.string() + "' .");
  const std::string zip = test::slurp(zipPath);
  const std::string sha = test::shellOutput("sha256sum '" + zipPath.string() + "'").substr(0, 64);

  test::TestHttpServer server;
  std::atomic<int> calls{0};
  server.on("GET", "/client.zip", [&](const test::RecordedRequest& req) {
    if (++calls == 1) {
      test::ResponseSpec spec{.body = zip, .fault = test::Fault::CloseMidBody,
                              .faultAfter = zip.size() / 2};
      return spec;
    }
    return test::serveBytes(req, zip);
  });

  InstallServices services;
  services.download = [&](const std::string& url, const fs::path& path) {
    return downloadWithResume(f.svc->ops(), url, path);
  };
  OperationScope op(f.svc->ops());
  auto id = installFromZip(
      f.svc->contentSite(),
      ContentBuild{.downloadUrl = server.url("/client.zip"), .hash = sha, .engineVersion = "1.0"},
      services);
  ASSERT_TRUE(id.ok()) << id.error().message();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto range = requests[1].header("Range");
  ASSERT_TRUE(range.has_value());
  // Offsets count from zero, so after N received bytes the next one wanted is N: a 200400-byte zip
  // resumes with "bytes=100200-".
  EXPECT_EQ(*range, "bytes=" + std::to_string(zip.size() / 2) + "-");
  EXPECT_EQ(test::slurp(f.svc->downloadsDir / "client.zip"), zip);
  EXPECT_EQ(f.manifestRows(*id).size(), 2u);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM ContentVersion WHERE lower(hex(ZipHash)) = '" + sha + "'"), 1);
}

}  // namespace
}  // namespace orvod
