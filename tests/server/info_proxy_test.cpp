/*
 * Runs fetchServerInfoViaAPIProxy and getServerInfo against HTTP servers on the loopback
 * interface. The endpoint and the token reach the code under test through environment variables,
 * so both have to be in place before a fetch. The fixture points the endpoint at its own server;
 * the table tests start one more server per case and repoint the variable. Results are checked
 * from both ends: the record or error the caller gets, and the request the server recorded.
 */
#include "server/info_proxy.h"

#include <gtest/gtest.h>

#include "core/operation.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/scoped_env.h"

namespace orvod {
namespace {

using test::RecordedRequest;
using test::ResponseSpec;
using test::TestHttpServer;

constexpr const char* kToken = "tok-7f3a9c1e-secret";
constexpr const char* kEndpointPath = "/api/orvo/server-info/";

ResponseSpec reply(int status, std::string body) {
  ResponseSpec s;
  s.status = status;
  s.body = std::move(body);
  return s;
}

class InfoProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.noProxies().unset("ORVO_API_TOKEN");
    // The spaces in front and the newline behind are part of the test: tests that keep this value
    // reach the server only if the endpoint is trimmed before it is parsed.
    env.set("ORVO_INFO_PROXY_BASE", "  " + server.url(kEndpointPath) + "\n");
  }
  // The handler keeps its own copy of the reply because it runs later, during the fetch, when the
  // parameter is gone. Call this before fetching.
  void answer(ResponseSpec spec) {
    server.on("GET", kEndpointPath, [spec](const RecordedRequest&) { return spec; });
  }
  // ASSERT macros need a void function, so an empty list is recorded as a failure and an empty
  // request is returned instead of calling back() on nothing.
  RecordedRequest lastRequest() const {
    auto all = server.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }

  test::ScopedEnv env;
  TestHttpServer server;
  OperationControl ops{nullptr, [] { return net::newOperationClient(); }};
};

TEST_F(InfoProxyTest, RequestCarriesSortedEscapedQueryAndToken) {
  // The base has a query of its own: its address=old must be replaced and not joined by a second
  // address, its other keys must survive, and the fragment must not be sent.
  env.set("ORVO_INFO_PROXY_BASE", server.url(kEndpointPath) + "?z=last&address=old&a=x+y#frag");
  env.set("ORVO_API_TOKEN", std::string(" ") + kToken + "\t");
  answer(reply(200, R"({"info":{}})"));

  auto got = fetchServerInfoViaAPIProxy(ops, "orvo://my server&x=1/");
  ASSERT_TRUE(got.ok()) << got.error().message();
  RecordedRequest req = lastRequest();
  EXPECT_EQ(req.method, "GET");
  // The keys come out in the order a, address, z. The plus in x+y is read as a space and written
  // as %20, and the & and = inside the address become %26 and %3D, so they cannot start a
  // parameter of their own.
  EXPECT_EQ(req.target,
            std::string(kEndpointPath) + "?a=x%20y&address=orvo%3A%2F%2Fmy%20server%26x%3D1%2F&z=last");
  ASSERT_TRUE(req.header("Api-Token").has_value());
  EXPECT_EQ(*req.header("Api-Token"), kToken);
  // Sent under its canonical name.
  bool canonical = false;
  // The names are compared exactly as received, so a spelling such as api-token would leave the
  // flag false.
  for (const auto& [name, value] : req.headers) canonical |= name == "Api-Token";
  EXPECT_TRUE(canonical);
}

TEST_F(InfoProxyTest, NoTokenHeaderWithoutAToken) {
  answer(reply(200, R"({"info":{}})"));
  // The unset case has to come first: SetUp cleared the variable, and the later rounds set it
  // without clearing it again. The cast gives the list a single element type.
  for (const char* token : {static_cast<const char*>(nullptr), "", "  \t "}) {
    SCOPED_TRACE(token ? "blank" : "unset");
    if (token) env.set("ORVO_API_TOKEN", token);
    auto got = fetchServerInfoViaAPIProxy(ops, "h");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(lastRequest().header("Api-Token").has_value());
    EXPECT_EQ(lastRequest().target, std::string(kEndpointPath) + "?address=h");
  }
}

TEST_F(InfoProxyTest, FillsWhatTheProxyLeavesOut) {
  struct Case {
    const char* name;
    const char* address;
    const char* body;
    // Expected results in the order in which the loop checks them. An empty one means that the
    // field must stay empty.
    std::string download, manifest, manifestDownload, connect, parsed;
  };
  Case cases[] = {
      {"only info", "orvo://h.test:1212", R"({"info":{"build":{}}})",
       "https://h.test:1212/client.zip", "", "", "udp://h.test:1212", "orvos://h.test:1212"},
      {"info names the connect address", "orvo://h.test:1212/",
       R"({"info":{"connect_address":"udp://inner:1"}})", "https://h.test:1212/client.zip", "",
       "", "udp://inner:1", "orvos://h.test:1212"},
      {"acz with an empty base_url", "h.test", R"({"base_url":"","info":{"build":{"acz":true}}})",
       "https://h.test/client.zip", "https://h.test/manifest.txt", "https://h.test/download",
       "udp://h.test:1212", "orvos://h.test"},
      {"the response's connect address wins", "orvos://h.test",
       R"({"connect_address":"udp://outer:2","info":{"connect_address":"udp://inner:1"}})",
       "https://h.test/client.zip", "", "", "udp://outer:2", "orvos://h.test"},
      {"proxy values kept, keys in any case", "h.test",
       R"({"Base_URL":"http://cdn.test/srv//","PARSED_ADDRESS":"orvo://real:5",
           "info":{"build":{"acz":true,"manifest_url":"http://m.test/m"}}})",
       "http://cdn.test/srv/client.zip", "http://m.test/m", "http://cdn.test/srv/download",
       "udp://h.test:1212", "orvo://real:5"},
      {"no host to derive from", "orvo://", R"({})", "https:///client.zip", "", "", "",
       "orvos://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer proxy;
    std::string body = c.body;
    proxy.on("GET", kEndpointPath, [body](const RecordedRequest&) { return reply(200, body); });
    // Each case has a server of its own with its own URL, so the variable is set again before
    // every fetch.
    env.set("ORVO_INFO_PROXY_BASE", proxy.url(kEndpointPath));
    auto got = fetchServerInfoViaAPIProxy(ops, c.address);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->build.download_url, c.download);
    EXPECT_EQ(got->build.manifest_url, c.manifest);
    EXPECT_EQ(got->build.manifest_download_url, c.manifestDownload);
    EXPECT_EQ(got->connectAddress, c.connect);
    EXPECT_EQ(got->parsedAddress, c.parsed);
  }
}

TEST_F(InfoProxyTest, InfoComesBackUnchanged) {
  // The text after the closing brace must not fail the decoding, as only the first JSON value is
  // read.
  answer(reply(200, R"({"info":{"connect_address":"","build":{"hash":"abc","acz":true},
                        "auth":{"public_key":"pk"}}} trailing)"));
  auto got = fetchServerInfoViaAPIProxy(ops, "h.test");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // With acz on, defaults are derived for the URLs, but they belong in got->build. The info member
  // has to stay as the proxy sent it, so its URLs are still empty here.
  EXPECT_EQ(got->info, (ServerInfo{.build = {.hash = "abc", .acz = true}, .auth = ServerAuth{"pk"}}));
}

TEST_F(InfoProxyTest, Failures) {
  struct Case {
    const char* name;
    std::string endpoint;  // "" keeps the test server
    ResponseSpec spec;
    std::string want;  // the whole text, or "*" + a fragment
    ErrorKind kind;
  };
  // A failing status is reported with the body trimmed, so "  no token\n" ends up as "no token".
  // Decoding errors carry the path to the bad key: one inside the record starts with "info:
  // build:", while one in the proxy's own keys has no prefix.
  Case cases[] = {
      {"status", "", reply(401, "  no token\n"), "info proxy HTTP 401: no token", ErrorKind::Http},
      {"undecodable body", "", reply(200, "<html>"), "*invalid JSON", ErrorKind::Parse},
      {"not an object", "", reply(200, "[]"), "*cannot decode", ErrorKind::Parse},
      {"mistyped record", "", reply(200, R"({"info":{"build":{"acz":"true"}}})"),
       R"(info: build: cannot decode "acz" from a JSON string (want a boolean))", ErrorKind::Parse},
      {"mistyped proxy key", "", reply(200, R"({"base_url":7,"info":{}})"),
       R"(cannot decode "base_url" from a JSON number (want a string))", ErrorKind::Parse},
      {"info not an object", "", reply(200, R"({"info":[]})"), "*\"info\" from a JSON array",
       ErrorKind::Parse},
      {"bad endpoint", "not a url", {}, "*parse", ErrorKind::Parse},
      {"transport", "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/x", {},
       "*connection refused", ErrorKind::Network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer proxy;
    ResponseSpec spec = c.spec;
    proxy.on("GET", kEndpointPath, [spec](const RecordedRequest&) { return spec; });
    // The two cases with an endpoint of their own never contact the server started above.
    env.set("ORVO_INFO_PROXY_BASE", c.endpoint.empty() ? proxy.url(kEndpointPath) : c.endpoint);
    auto got = fetchServerInfoViaAPIProxy(ops, "h.test");
    ASSERT_FALSE(got.ok());
    // The star is only a marker and is cut off before the search: "*parse" looks for "parse"
    // anywhere in the message.
    if (c.want[0] == '*') {
      EXPECT_NE(got.error().message().find(c.want.substr(1)), std::string::npos)
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(got.error().kind(), c.kind);
  }
}

// A proxy that quotes the token back in its error page must not get it into
// our error texts (and from there into the log).
TEST_F(InfoProxyTest, MasksTheTokenWhereverTheProxyEchoesIt) {
  struct Case {
    const char* token;
    const char* body;
    const char* want;
  };
  // Every occurrence is replaced, however short the token is: with the token "d", the body "dad"
  // keeps only its middle letter. A body without the token passes through unchanged.
  Case cases[] = {
      {"tok-1", "bad tok-1, tok-1!", "info proxy HTTP 401: bad [redacted], [redacted]!"},
      {"d", "dad", "info proxy HTTP 401: [redacted]a[redacted]"},
      {"zzz", "denied", "info proxy HTTP 401: denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    TestHttpServer proxy;
    std::string body = c.body;
    proxy.on("GET", kEndpointPath, [body](const RecordedRequest&) { return reply(401, body); });
    env.set("ORVO_INFO_PROXY_BASE", proxy.url(kEndpointPath)).set("ORVO_API_TOKEN", c.token);
    auto got = fetchServerInfoViaAPIProxy(ops, "h.test");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), ErrorKind::Http);
  }
}

TEST_F(InfoProxyTest, TokenNeverReachesTheLogOrAnError) {
  env.set("ORVO_API_TOKEN", kToken);
  // Nothing listens at this address, so when the proxy fails, asking the server directly fails as
  // well, with an error that can be told apart from the proxy's.
  const std::string unreachable = "orvo://127.0.0.1:" + std::to_string(test::closedPort());
  // The first reply takes the path where the proxy fails, the second the one where its answer is
  // used. The log must be free of the token on both.
  for (ResponseSpec spec : {reply(401, kToken), reply(200, R"({"info":{}})")}) {
    TestHttpServer proxy;
    proxy.on("GET", kEndpointPath, [spec](const RecordedRequest&) { return spec; });
    env.set("ORVO_INFO_PROXY_BASE", proxy.url(kEndpointPath));
    // GoogleTest allows one stderr capture at a time, so each round has to collect its text before
    // the next one starts.
    testing::internal::CaptureStderr();
    auto got = getServerInfo(ops, unreachable);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    if (!got.ok()) {
      // The proxy's error (which here echoes the token) is only logged, and
      // the candidate's error is what the caller sees.
      EXPECT_EQ(got.error().message().find(kToken), std::string::npos);
      EXPECT_NE(got.error().message().find("connection refused"), std::string::npos);
      EXPECT_NE(log.find("[orvod] server info API proxy failed: info proxy HTTP 401: [redacted]\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_NE(log.find("[orvod] server info via API proxy ok for " + unreachable + "\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(got->parsedAddress, "orvos://" + unreachable.substr(7));
    }
    auto seen = proxy.requests();
    // One request means that the 401 was not retried. The assertion also guards the index below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Api-Token"), std::optional<std::string>(kToken));
  }
}

}  // namespace
}  // namespace orvod
