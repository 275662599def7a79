/*
 * Runs the server info lookup against loopback servers and checks the record, the values derived
 * from it and the errors. getServerInfo goes through the candidates of an address, and the one
 * that answers supplies the base for derived URLs. When none answers, an API proxy is tried, and
 * if that fails too the caller gets the last candidate's error. The fixture points the proxy at a
 * closed port, so the tests see this final error without leaving the machine.
 */
#include "server/info_fetch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/operation.h"
#include "net/http_client.h"
#include "net/proxy_fallback.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/scoped_env.h"

namespace orvod {
namespace {

using test::RecordedRequest;
using test::ResponseSpec;
using test::TestHttpServer;

ResponseSpec json(std::string body) {
  ResponseSpec s;
  s.headers = {{"Content-Type", "application/json"}};
  s.body = std::move(body);
  return s;
}

// A complete response in clear text. A TLS client takes its first bytes for a record header, which
// is where "wrong version number" comes from.
constexpr std::string_view kPlainReply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

std::string hostPort(int port) { return "127.0.0.1:" + std::to_string(port); }

// Accepts one connection, stops listening at once, and answers plain HTTP on
// it: a client speaking TLS sees "wrong version number", and every later
// connection to the port is refused.
class OneShotPlainServer {
 public:
  OneShotPlainServer() {
    // The socket is listening before the thread starts, so a client can connect as soon as the
    // constructor returns.
    listenFd_ = test::listenLoopback(4, &port_);
    thread_ = std::thread([this] {
      // The listener is closed before the reply goes out. By the time the client sees its TLS
      // attempt fail, the port already refuses the next one.
      int fd = ::accept(listenFd_, nullptr, nullptr);
      ::close(listenFd_);
      if (fd < 0) return;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);  // what the client sent does not matter
      (void)n;
      test::writeAll(fd, kPlainReply);
      ::close(fd);
    });
  }
  // The thread waits in accept until a client arrives, so a test that creates this server has to
  // connect to it once; otherwise the join does not return.
  ~OneShotPlainServer() { thread_.join(); }
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class ServerInfoTest : public ::testing::Test {
 protected:
  // The test CA lets the client verify the TLS test server. The proxy base must name a port nobody
  // listens on, so that the fallback fails at once with a refused connection.
  void SetUp() override {
    env.noProxies()
        .set("SSL_CERT_FILE", test::testCa().caCert)
        .set("ORVO_INFO_PROXY_BASE",
             "http://" + hostPort(test::closedPort()) + "/api/orvo/server-info/")
        .unset("ORVO_API_TOKEN");
  }

  test::ScopedEnv env;
  OperationControl ops{nullptr, [] { return net::newOperationClient(); }};
};

TEST_F(ServerInfoTest, DerivesWhatTheRecordLeavesOut) {
  struct Case {
    const char* name;
    const char* path;    // where the server serves the record
    const char* suffix;  // address after host:port
    std::string record;
    BuildInfo wantBuild;  // URLs relative to the base marked "@"
    std::string wantConnect;  // "" means the derived udp://127.0.0.1:PORT
  };
  // The manifest URLs are derived only when acz is on, and URLs the record already has are kept.
  // In the last case "/game//" loses its trailing slashes, so the record is read from /game/info
  // and the client URL becomes "@/game/client.zip", while the connect address keeps just host and
  // port.
  Case cases[] = {
      {"acz off", "/info", "/", R"({"build":{"hash":"ab"}})",
       {.download_url = "@/client.zip", .hash = "ab"}, ""},
      {"acz on", "/info", "", R"({"build":{"acz":true}})",
       {.download_url = "@/client.zip", .manifest_url = "@/manifest.txt",
        .manifest_download_url = "@/download", .acz = true}, ""},
      {"all URLs set are kept", "/info", "",
       R"({"connect_address":"udp://play.test:7000","build":{"download_url":"http://cdn.test/c.zip",
           "manifest_url":"http://cdn.test/m","manifest_download_url":"http://cdn.test/d","acz":true}})",
       {.download_url = "http://cdn.test/c.zip", .manifest_url = "http://cdn.test/m",
        .manifest_download_url = "http://cdn.test/d", .acz = true},
       "udp://play.test:7000"},
      {"a path stays in the base", "/game/info", "/game//", R"({"build":{"acz":true}})",
       {.download_url = "@/game/client.zip", .manifest_url = "@/game/manifest.txt",
        .manifest_download_url = "@/game/download", .acz = true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    std::string record = c.record;
    server.on("GET", c.path, [record](const RecordedRequest&) { return json(record); });
    const std::string base = "http://" + hostPort(server.port());
    auto rebase = [&](std::string s) {
      if (!s.empty() && s[0] == '@') s = base + s.substr(1);
      return s;
    };
    BuildInfo want = c.wantBuild;
    for (std::string* s : {&want.download_url, &want.manifest_url, &want.manifest_download_url}) {
      *s = rebase(*s);
    }
    const std::string address = "orvo://" + hostPort(server.port()) + c.suffix;

    auto got = getServerInfo(ops, address);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->build, want);
    EXPECT_EQ(got->connectAddress,
              c.wantConnect.empty() ? "udp://" + hostPort(server.port()) : c.wantConnect);
    // The address comes back as given, trailing slashes included, although the base URL drops
    // them.
    EXPECT_EQ(got->parsedAddress, address);
    // The record itself comes back exactly as sent.
    auto sent = decodeServerInfo(record);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(got->info, *sent);
  }
}

TEST_F(ServerInfoTest, TriesHttpsThenHttp) {
  {
    // Here the https candidate answers, so the parsed address stays orvos and the derived URL uses
    // https.
    TestHttpServer tls({.tls = true});
    tls.on("GET", "/info", [](const RecordedRequest&) { return json(R"({"build":{}})"); });
    auto got = getServerInfo(ops, "orvos://" + hostPort(tls.port()));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->parsedAddress, "orvos://" + hostPort(tls.port()));
    EXPECT_EQ(got->build.download_url, "https://" + hostPort(tls.port()) + "/client.zip");
  }
  // The https attempt meets a plain-HTTP reply; the next connection is served.
  TestHttpServer plain({.rawReply = [](int n) -> std::optional<std::string> {
    // Connection 1 is the https attempt. Returning nullopt for the later ones hands them to the
    // handler registered below.
    if (n == 1) return std::string(kPlainReply);
    return std::nullopt;
  }});
  plain.on("GET", "/info", [](const RecordedRequest&) { return json(R"({"build":{}})"); });
  const std::string hp = hostPort(plain.port());
  testing::internal::CaptureStderr();
  auto got = getServerInfo(ops, hp);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The address had no scheme, so the result must name the candidate that really answered, the
  // http one.
  EXPECT_EQ(got->parsedAddress, "orvo://" + hp);
  EXPECT_EQ(got->connectAddress, "udp://" + hp);
  EXPECT_EQ(got->build.download_url, "http://" + hp + "/client.zip");
  EXPECT_NE(log.find("[orvod] server info failed for https://" + hp + "/info: "), std::string::npos)
      << log;
  // A candidate that answers ends the search, so the proxy must not be asked.
  EXPECT_EQ(log.find("API proxy"), std::string::npos) << log;
}

TEST_F(ServerInfoTest, StatusErrorOfTheLastCandidateWhenTheProxyFailsToo) {
  struct Case {
    int status;
    std::string body;
    std::string wantText;
  };
  // The body is trimmed and cut to 512 bytes for the message: 600 characters become 512, and an
  // empty body leaves nothing after the colon.
  Case cases[] = {
      {503, " down for maintenance \r\n", "down for maintenance"},
      {404, "", ""},
      {500, std::string(600, 'x'), std::string(512, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestHttpServer server;
    ResponseSpec spec;
    spec.status = c.status;
    spec.body = c.body;
    server.on("GET", "/info", [spec](const RecordedRequest&) { return spec; });
    // An orvo address has a single candidate, so the first failure is also the last.
    const std::string address = "orvo://" + hostPort(server.port());
    testing::internal::CaptureStderr();
    auto got = getServerInfo(ops, address);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "server info HTTP " + std::to_string(c.status) + ": " + c.wantText);
    // The proxy was tried and its own failure is only logged; the returned error is still the game
    // server's status.
    EXPECT_NE(log.find("[orvod] server info API proxy failed: "), std::string::npos) << log;
  }
}

TEST_F(ServerInfoTest, UndecodableRecordIsReturnedAsItCame) {
  struct Case {
    const char* body;
    const char* text;  // a fragment of the error's text
  };
  // The first body is not JSON at all. The second is valid JSON with a number where text is
  // expected, and the error has to name that field.
  Case cases[] = {
      {"<html>hi</html>", "invalid JSON"},
      {R"({"build":{"engine_version":123}})", R"(cannot decode "engine_version")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestHttpServer server;
    std::string body = c.body;
    server.on("GET", "/info", [body](const RecordedRequest&) { return json(body); });
    // Calling the single-URL function directly leaves out the walk over candidates and the proxy,
    // so the decoding error is seen on its own.
    auto got =
        fetchServerInfoURL(ops, buildServerCandidates("orvo://" + hostPort(server.port()))[0]);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Parse);
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
  }
}

TEST_F(ServerInfoTest, TlsCorruptionOfTheLastCandidateCarriesTheHint) {
  // A plain-HTTP server that sends its clients to https on its own port: TLS
  // then meets a plain-HTTP reply.
  TestHttpServer plainPort({.rawReply = [](int) { return std::string(kPlainReply); }});
  const std::string target = "https://" + hostPort(plainPort.port()) + "/info";
  TestHttpServer server;
  // An orvo address has only an http candidate, so a redirect to https is what lets the last
  // candidate fail inside TLS.
  server.on("GET", "/info", [target](const RecordedRequest&) {
    ResponseSpec s;
    s.status = 302;
    s.headers = {{"Location", target}};
    return s;
  });
  const std::string hp = hostPort(server.port());
  testing::internal::CaptureStderr();
  auto got = getServerInfo(ops, "orvo://" + hp);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.ok());
  const Error& err = got.error();
  EXPECT_EQ(err.kind(), ErrorKind::Tls);
  EXPECT_TRUE(net::isTLSCorruption(err));
  const std::string hint = "\n\n" + dpiHint();
  // Checked first because the sizes are unsigned: with a message shorter than the hint the
  // subtraction below would wrap and substr would throw.
  ASSERT_GT(err.message().size(), hint.size());
  EXPECT_EQ(err.message().substr(err.message().size() - hint.size()), hint);
  // What remains without the hint is the original error text, which is then looked for in the log.
  std::string own = err.message().substr(0, err.message().size() - hint.size());
  EXPECT_NE(own.find("wrong version number"), std::string::npos) << own;
  // The log line carries the error without the hint.
  EXPECT_NE(log.find("server info failed for http://" + hp + "/info: " + own + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(dpiHint(),
            "Похоже, обход DPI (Zapret/VPN) ломает HTTPS к игровому серверу. Добавьте "
            "*.orvo-content.net в исключения Zapret или смените пресет (не hostfakesplit на "
            "весь TCP)");
}

// The https attempt meets the plain reply and the http attempt is refused. The hint depends on the
// last error alone, so the earlier TLS failure shows up in the log but not in the message.
TEST_F(ServerInfoTest, RefusedLastCandidateHasNoHintEvenAfterTlsFailure) {
  OneShotPlainServer server;
  const std::string hp = hostPort(server.port());
  testing::internal::CaptureStderr();
  auto got = getServerInfo(ops, "orvos://" + hp);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(log.find("server info failed for https://" + hp + "/info: "), std::string::npos);
  EXPECT_NE(log.find("wrong version number"), std::string::npos) << log;
  EXPECT_NE(got.error().message().find("connection refused"), std::string::npos)
      << got.error().message();
  EXPECT_EQ(got.error().message().find("Zapret"), std::string::npos);
  EXPECT_FALSE(net::isTLSCorruption(got.error()));
}

TEST_F(ServerInfoTest, CancelledOperationEndsAborted) {
  TestHttpServer server;
  server.on("GET", "/info", [](const RecordedRequest&) { return json("{}"); });
  // The scope opens the operation before cancel() is called, so there is one to cancel. The server
  // would answer normally, which leaves the cancellation as the only cause of failure.
  OperationScope op(ops);
  ops.cancel();
  testing::internal::CaptureStderr();
  auto got = getServerInfo(ops, "orvo://" + hostPort(server.port()));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.ok());
  // The whole error is compared, so a cancelled lookup has to report the abort itself and not a
  // connection or proxy error.
  EXPECT_EQ(got.error(), errAborted());
}

}  // namespace
}  // namespace orvod
