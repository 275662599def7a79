#include "net/proxy_fallback.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "net/content_hosts.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/test_clock.h"
#include "support/test_proxy.h"

namespace orvod::net {
namespace {

using test::RecordedRequest;
using test::ResponseSpec;
using test::TestHttpServer;
using test::TestProxy;

ResponseSpec okBody(std::string body) {
  ResponseSpec s;
  s.body = std::move(body);
  return s;
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class ProxyFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.noProxies().set("SSL_CERT_FILE", test::testCa().caCert);
  }

  // A fallback transport whose pauses are recorded instead of slept, and
  // whose direct route resolves origin.test to the loopback.
  std::shared_ptr<ProxyFallbackTransport> transport(int originPort) {
    TransportSettings s = operationTransportSettings();
    s.resolve = {"origin.test:" + std::to_string(originPort) + ":127.0.0.1"};
    return std::make_shared<ProxyFallbackTransport>(newCurlTransport(s, ProxyRule::Environment),
                                                    newCurlTransport(s, ProxyRule::Never), clock);
  }

  Result<Response> get(RoundTripper& t, const std::string& url) {
    auto req = newRequest("GET", url);
    if (!req.ok()) return req.error();
    return t.roundTrip(*req);
  }

  test::ScopedEnv env;
  test::TestClock clock;  // pauses recorded, not waited
};

TEST_F(ProxyFallbackTest, TwoTlsGlitchesThenSuccess) {
  // Plain HTTP on the TLS port twice ("wrong version number"), TLS the third time.
  TestHttpServer server({.tls = true, .rawReply = [](int n) -> std::optional<std::string> {
                           if (n <= 2) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                           return std::nullopt;
                         }});
  server.on("GET", "/", [](const RecordedRequest&) { return okBody("third time"); });
  auto t = transport(server.port());
  testing::internal::CaptureStderr();
  auto resp = get(*t, server.url("/"));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(*readAll(*resp), "third time");
  std::string hp = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(log.find("[orvod] TLS glitch for " + hp + " ("), std::string::npos) << log;
  EXPECT_NE(log.find("), retry 2/3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("), retry 3/3\n"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "TLS glitch"), 2);
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{Duration(200), Duration(400)}));
}

TEST_F(ProxyFallbackTest, ThreeTlsGlitchesReturnTheThirdError) {
  TestHttpServer server({.tls = true, .rawReply = [](int) -> std::optional<std::string> {
                           return "HTTP/1.1 400 Bad Request\r\n\r\n";
                         }});
  auto t = transport(server.port());
  testing::internal::CaptureStderr();
  auto resp = get(*t, server.url("/"));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(isTLSCorruption(resp.error())) << resp.error().message();
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(countOf(log, "TLS glitch"), 2);
}

// What libcurl reports for each kind of broken TLS, from real replies.
TEST_F(ProxyFallbackTest, RealTlsFailuresAreRecognised) {
  auto alert = [](unsigned char description) {
    return std::string("\x15\x03\x03\x00\x02\x02", 6) + static_cast<char>(description);
  };
  struct Case {
    const char* name;
    std::string reply;
    bool corruption;
  } cases[] = {
      {"not TLS at all", "HTTP/1.1 200 OK\r\n\r\n", true},
      {"bad record MAC alert", alert(20), true},
      {"handshake failure alert", alert(40), true},
      {"unexpected message alert", alert(10), true},
      {"record overflow alert", alert(22), true},
      {"oversized record", std::string("\x16\x03\x03\xff\xff", 5) + std::string(64, '\0'), true},
      {"certificate unknown alert", alert(46), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = c.reply;
    TestHttpServer server({.tls = true, .rawReply = [reply](int) { return reply; }});
    auto client = newCurlTransport(operationTransportSettings(), ProxyRule::Never);
    auto resp = get(*client, server.url("/"));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(isTLSCorruption(resp.error()), c.corruption) << resp.error().message();
    EXPECT_FALSE(isProxyFailure(resp.error()));
  }
}

TEST_F(ProxyFallbackTest, FailingProxyGetsOneDirectRepeat) {
  TestHttpServer origin({.tls = true});
  origin.on("GET", "/", [](const RecordedRequest&) { return okBody("direct"); });
  TestProxy auth(TestProxy::Mode::RequireAuth);
  const std::string url = "https://origin.test:" + std::to_string(origin.port()) + "/";
  struct Case {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(test::closedPort())},
      {"407 to the tunnel", auth.url()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("HTTPS_PROXY", c.proxy);
    auto t = transport(origin.port());
    testing::internal::CaptureStderr();
    auto resp = get(*t, url);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(*readAll(*resp), "direct");
    EXPECT_EQ(countOf(log, "[orvod] proxy unavailable ("), 1) << log;
    EXPECT_NE(log.find("), retrying without proxy\n"), std::string::npos);
  }
  EXPECT_EQ(auth.requestLines().size(), 1u);
  EXPECT_EQ(auth.requestLines()[0].rfind("CONNECT origin.test:", 0), 0u);
}

TEST_F(ProxyFallbackTest, ProxyFailureTextsFromRealFailures) {
  auto viaProxy = [&](const std::string& proxy, const std::string& url) {
    env.set("HTTPS_PROXY", proxy).set("HTTP_PROXY", proxy);
    auto t = newCurlTransport(operationTransportSettings(), ProxyRule::Environment);
    auto r = get(*t, url);
    return r.ok() ? Error() : r.error();
  };
  Error refused = viaProxy("http://127.0.0.1:" + std::to_string(test::closedPort()),
                           "http://origin.test/");
  EXPECT_TRUE(isProxyFailure(refused)) << refused.message();
  EXPECT_TRUE(refused.is(ErrorKind::Proxy));
  EXPECT_NE(refused.message().find("proxyconnect"), std::string::npos);

  TestProxy auth(TestProxy::Mode::RequireAuth);
  Error tunnel = viaProxy(auth.url(), "https://origin.test/");
  EXPECT_TRUE(isProxyFailure(tunnel)) << tunnel.message();
  EXPECT_NE(tunnel.message().find("Proxy Authentication Required"), std::string::npos);
}

TEST_F(ProxyFallbackTest, NoProxyConfiguredMeansOneDirectTry) {
  TestHttpServer server;
  server.on("GET", "/", [](const RecordedRequest&) {
    ResponseSpec s;
    s.fault = test::Fault::CloseWithoutResponse;
    return s;
  });
  auto t = transport(server.port());
  testing::internal::CaptureStderr();
  auto closed = get(*t, server.url("/"));
  auto refused = get(*t, "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(closed.ok());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(log, "");
}

TEST_F(ProxyFallbackTest, ProxyUsedUnlessNoProxyOrLoopback) {
  TestHttpServer origin;
  origin.on("GET", "/", [](const RecordedRequest& r) {
    return okBody(r.header("Via").value_or("no via"));
  });
  TestProxy proxy;
  test::TinyProxy tiny(proxy.port());
  ASSERT_TRUE(tiny.running()) << "tinyproxy did not start";
  const std::string named = "http://origin.test:" + std::to_string(origin.port()) + "/";
  auto t = transport(origin.port());

  env.set("HTTP_PROXY", tiny.url());
  auto viaTiny = get(*t, named);
  ASSERT_TRUE(viaTiny.ok()) << viaTiny.error().message();
  EXPECT_NE(readAll(*viaTiny)->find("tinyproxy"), std::string::npos);
  ASSERT_EQ(proxy.requestLines().size(), 1u);

  env.set("HTTP_PROXY", proxy.url());
  auto viaOwn = get(*t, named);
  ASSERT_TRUE(viaOwn.ok());
  EXPECT_EQ(*readAll(*viaOwn), "no via");
  EXPECT_EQ(proxy.requestLines().size(), 2u);

  env.set("NO_PROXY", "origin.test");
  auto excluded = get(*t, named);
  ASSERT_TRUE(excluded.ok()) << excluded.error().message();
  auto loopback = get(*t, origin.url("/"));
  ASSERT_TRUE(loopback.ok());
  EXPECT_EQ(proxy.requestLines().size(), 2u);
  EXPECT_EQ(origin.requests().size(), 4u);
}

TEST(ProxyFallbackRules, Classifiers) {
  EXPECT_TRUE(isTLSCorruption(Error(ErrorKind::Other, "remote error: TLS: HANDSHAKE FAILURE")));
  EXPECT_FALSE(isTLSCorruption(Error(ErrorKind::Other, "connection refused")));
  EXPECT_FALSE(isTLSCorruption(Error()));
  EXPECT_TRUE(isProxyFailure(Error(ErrorKind::Other, "dial: proxy connection refused")));
  EXPECT_FALSE(isProxyFailure(Error(ErrorKind::Other, "connection refused")));
}

TEST(ProxyFallbackRules, PreferDirectFirst) {
  test::ScopedEnv env;
  env.noProxies();
  const auto& hosts = contentHostSettings();
  ASSERT_FALSE(hosts.hosts.empty());
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://" + hosts.hosts[0] + "/x", true},
      {"https://A." + hosts.domain + "/x", true},
      {"https://" + hosts.domain + ".evil.com/x", false},
      {"http://game.example.com:5001/info", true},
      {"http://game.example.com:5002/info", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    EXPECT_EQ(preferDirectFirst(req), c.want) << c.url;
  }
  env.set("HTTP_PROXY", "http://p:1");
  Request proxied;
  proxied.url = "http://game.example.com:5001/info";
  EXPECT_FALSE(preferDirectFirst(proxied));
}

}  // namespace
}  // namespace orvod::net
