#include "net/http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/transport.h"
#include "net/url.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/scoped_env.h"

namespace orvod::net {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::RecordedRequest;
using test::ResponseSpec;
using test::TestHttpServer;

std::string gzipBytes(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { env.noProxies(); }

  Result<Response> get(const HttpClient& client, const std::string& url, Headers headers = {}) {
    auto req = newRequest("GET", url, std::move(headers));
    if (!req.ok()) return req.error();
    return client.send(std::move(*req));
  }

  test::ScopedEnv env;
  std::shared_ptr<HttpClient> client = newOperationClient();
};

TEST_F(HttpClientTest, StatusHeadersThenBodyInBoundedReads) {
  TestHttpServer server;
  const std::string data = pattern(3 << 20);
  server.on("GET", "/big", [&](const RecordedRequest&) {
    ResponseSpec s;
    s.body = data;
    s.headers.emplace_back("X-Test", "yes");
    return s;
  });
  server.on("GET", "/missing", [](const RecordedRequest&) {
    ResponseSpec s;
    s.status = 404;
    s.body = "nope";
    return s;
  });

  auto resp = get(*client, server.url("/big"), {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->headers.get("x-test"), "yes");
  EXPECT_EQ(resp->contentLength, static_cast<std::int64_t>(data.size()));
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = resp->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_LE(*n, sizeof buf);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, data);
  // The end stays the end.
  auto again = resp->read(buf, sizeof buf);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  resp->close();

  // A 404 is a response, not an error; the connection is reused.
  auto missing = get(*client, server.url("/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->statusCode, 404);
  EXPECT_EQ(*readAll(*missing), "nope");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, PostSendsTheBodyAndRedirect307RepeatsIt) {
  TestHttpServer server;
  server.on("POST", "/start", [](const RecordedRequest&) {
    ResponseSpec s;
    s.status = 307;
    s.headers.emplace_back("Location", "/end");
    return s;
  });
  server.on("POST", "/end", [](const RecordedRequest& r) {
    ResponseSpec s;
    s.body = "got " + r.body;
    return s;
  });
  auto req = newRequest("POST", server.url("/start"));
  ASSERT_TRUE(req.ok());
  req->setBody("payload");
  auto resp = client->send(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(*readAll(*resp), "got payload");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "payload");
  EXPECT_FALSE(seen[0].header("Expect").has_value());
}

TEST_F(HttpClientTest, GzipAskedOnlyWhenCallerNegotiatesNothing) {
  TestHttpServer server;
  const std::string plain = pattern(100000);
  const std::string packed = gzipBytes(plain);
  server.on("GET", "/z", [&](const RecordedRequest& r) {
    ResponseSpec s;
    auto ae = r.header("Accept-Encoding");
    if (ae && ae->find("gzip") != std::string::npos) {
      s.body = packed;
      s.headers.emplace_back("Content-Encoding", "gzip");
    } else {
      s = test::serveBytes(r, plain);
    }
    return s;
  });

  auto resp = get(*client, server.url("/z"));
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(resp->uncompressed);
  EXPECT_FALSE(resp->headers.has("Content-Encoding"));
  EXPECT_FALSE(resp->headers.has("Content-Length"));
  EXPECT_EQ(resp->contentLength, -1);
  EXPECT_EQ(*readAll(*resp), plain);

  Headers range;
  range.set("Range", "bytes=10-");
  auto partial = get(*client, server.url("/z"), range);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->statusCode, 206);
  EXPECT_EQ(*readAll(*partial), plain.substr(10));

  Headers own;
  own.set("Accept-Encoding", "gzip");
  auto raw = get(*client, server.url("/z"), own);
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(raw->uncompressed);
  EXPECT_EQ(raw->headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(*readAll(*raw), packed);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(seen[1].header("Accept-Encoding").has_value());
}

TEST_F(HttpClientTest, RedirectChainOfTenRequestsAndNoMore) {
  TestHttpServer server;
  server.on("GET", "/r", [](const RecordedRequest& r) {
    int n = std::stoi(r.target.substr(r.target.find('=') + 1));
    ResponseSpec s;
    if (n > 0) {
      s.status = 302;
      s.headers.emplace_back("Location", "/r?n=" + std::to_string(n - 1));
    } else {
      s.body = "done";
    }
    return s;
  });
  auto ok = get(*client, server.url("/r?n=9"));  // 9 redirects, 10 requests
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*readAll(*ok), "done");
  EXPECT_EQ(server.requests().size(), 10u);

  auto tooMany = get(*client, server.url("/r?n=10"));
  ASSERT_FALSE(tooMany.ok());
  EXPECT_NE(tooMany.error().message().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 20u);  // the eleventh was never sent
}

TEST_F(HttpClientTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  TestHttpServer origin, other;
  other.on("GET", "/landing", [](const RecordedRequest&) { return ResponseSpec{}; });
  origin.on("GET", "/same", [](const RecordedRequest&) {
    ResponseSpec s;
    s.status = 302;
    s.headers.emplace_back("Location", "/landing");
    return s;
  });
  origin.on("GET", "/landing", [](const RecordedRequest&) { return ResponseSpec{}; });
  origin.on("GET", "/away", [&](const RecordedRequest&) {
    ResponseSpec s;
    s.status = 302;  // "localhost" is another host name than "127.0.0.1"
    s.headers.emplace_back("Location",
                           "http://localhost:" + std::to_string(other.port()) + "/landing");
    return s;
  });
  Headers secret;
  secret.set("Authorization", "Bearer t0ken");
  secret.set("Api-Token", "t0ken");
  secret.set("X-Other", "kept");

  ASSERT_TRUE(get(*client, origin.url("/same"), secret).ok());
  auto sameHost = origin.requests().back();
  EXPECT_EQ(sameHost.header("Api-Token"), "t0ken");
  EXPECT_EQ(sameHost.header("Authorization"), "Bearer t0ken");

  ASSERT_TRUE(get(*client, origin.url("/away"), secret).ok());
  ASSERT_EQ(other.requests().size(), 1u);
  auto moved = other.requests().front();
  EXPECT_FALSE(moved.header("Api-Token").has_value());
  EXPECT_FALSE(moved.header("Authorization").has_value());
  EXPECT_EQ(moved.header("X-Other"), "kept");
}

// Answers each request with the next scripted redirect, then 200, and
// records the URL and the credentials each request carried.
class ScriptedRedirects final : public RoundTripper {
 public:
  explicit ScriptedRedirects(std::vector<std::string> locations)
      : locations_(std::move(locations)) {}

  Result<Response> roundTrip(const Request& req) override {
    sent.push_back(req.url + " auth=" + req.headers.get("Authorization").value_or("-") +
                   " token=" + req.headers.get("Api-Token").value_or("-") +
                   " cookie=" + req.headers.get("Cookie").value_or("-"));
    Response resp;
    resp.statusCode = 200;
    if (next_ < locations_.size()) {
      resp.statusCode = 302;
      resp.headers.set("Location", locations_[next_++]);
    }
    resp.status = std::to_string(resp.statusCode);
    resp.body = memoryBody("");
    return resp;
  }

  std::vector<std::string> sent;

 private:
  std::vector<std::string> locations_;
  std::size_t next_ = 0;
};

// Credentials follow a redirect to the same server, and an upgrade from http
// to https on the same host: the same explicit port, or default to default.
// Every other change drops them for the rest of the chain.
TEST_F(HttpClientTest, CredentialsFollowOnlyTheSameServerOrAnUpgradeToHttps) {
  struct Case {
    const char* from;
    std::vector<std::string> locations;
    std::vector<bool> carried;  // per request after the first
  };
  const Case cases[] = {
      {"http://h.test/a", {"/b"}, {true}},
      {"http://h.test/a", {"https://h.test/b"}, {true}},
      {"http://H.test:80/a", {"https://h.test:443/b"}, {true}},
      {"http://h.test:8080/a", {"https://h.test:8080/b"}, {true}},
      {"http://h.test/a", {"https://h.test/b", "/c"}, {true, true}},
      {"http://h.test:8080/a", {"https://h.test/b"}, {false}},
      {"http://h.test/a", {"https://h.test:8443/b"}, {false}},
      {"http://h.test/a", {"http://h.test:81/b"}, {false}},
      {"http://h.test/a", {"https://other.test/b"}, {false}},
      {"https://h.test/a", {"http://h.test/b"}, {false}},
      {"https://h.test:8443/a", {"http://h.test:8443/b"}, {false}},
      {"http://h.test/a", {"https://h.test/b", "http://h.test/c"}, {true, false}},
      {"http://h.test/a", {"http://other.test/b", "http://h.test/c"}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.locations.back());
    auto transport = std::make_shared<ScriptedRedirects>(c.locations);
    HttpClient scripted(transport, ClientSettings{});
    Headers secret;
    secret.set("Authorization", "Bearer t0ken");
    secret.set("Api-Token", "t0ken");
    secret.set("Cookie", "s=1");
    ASSERT_TRUE(get(scripted, c.from, secret).ok());
    ASSERT_EQ(transport->sent.size(), c.carried.size() + 1);
    EXPECT_NE(transport->sent[0].find("auth=Bearer t0ken token=t0ken cookie=s=1"),
              std::string::npos);
    for (std::size_t i = 0; i < c.carried.size(); ++i) {
      SCOPED_TRACE(transport->sent[i + 1]);
      const std::string want = c.carried[i] ? " auth=Bearer t0ken token=t0ken cookie=s=1"
                                            : " auth=- token=- cookie=-";
      EXPECT_TRUE(transport->sent[i + 1].ends_with(want));
    }
  }
}

TEST_F(HttpClientTest, BodyCutShortIsUnexpectedEof) {
  TestHttpServer server;
  for (Fault fault : {Fault::CloseMidBody, Fault::ResetMidBody}) {
    server.on("GET", fault == Fault::CloseMidBody ? "/close" : "/reset",
              [fault](const RecordedRequest&) {
                ResponseSpec s;
                s.body = std::string(100000, 'x');
                s.fault = fault;
                s.faultAfter = 5000;
                return s;
              });
  }
  auto resp = get(*client, server.url("/close"));
  ASSERT_TRUE(resp.ok());
  auto body = readAll(*resp);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().is(ErrorKind::UnexpectedEof));
  EXPECT_NE(body.error().message().find("unexpected EOF"), std::string::npos);

  auto reset = get(*client, server.url("/reset"));
  ASSERT_TRUE(reset.ok());
  auto rbody = readAll(*reset);
  ASSERT_FALSE(rbody.ok());
  EXPECT_TRUE(rbody.error().is(ErrorKind::Network) || rbody.error().is(ErrorKind::UnexpectedEof))
      << rbody.error().message();
}

TEST_F(HttpClientTest, FailuresNameTheirKind) {
  TestHttpServer garbage;
  garbage.on("GET", "/", [](const RecordedRequest&) {
    ResponseSpec s;
    s.fault = Fault::Garbage;
    s.body = "this is not http at all\r\n\r\n";
    return s;
  });
  auto bad = get(*client, garbage.url("/"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(ErrorKind::Http)) << bad.error().message();

  auto refused = get(*client, "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::Network));
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos)
      << refused.error().message();

  auto badUrl = newRequest("GET", "not a url");
  EXPECT_FALSE(badUrl.ok());
}

TEST_F(HttpClientTest, InjectedTimeLimits) {
  TestHttpServer server;
  server.on("GET", "/stall", [](const RecordedRequest&) {
    ResponseSpec s;
    s.fault = Fault::StallBeforeHeaders;
    return s;
  });
  server.on("GET", "/slow", [](const RecordedRequest&) {
    ResponseSpec s;
    s.body = std::string(200, 'x');
    s.fault = Fault::Trickle;
    s.trickleChunk = 10;
    s.trickleDelay = 20ms;
    return s;
  });

  TransportSettings short_ = operationTransportSettings();
  short_.responseHeaderTimeout = Duration(300);
  auto headerLimited = newOperationClient(short_, ClientSettings{.timeout = Duration(5000)});
  auto start = std::chrono::steady_clock::now();
  auto r1 = get(*headerLimited, server.url("/stall"));
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(r1.error().is(ErrorKind::Timeout)) << r1.error().message();
  EXPECT_NE(r1.error().message().find("timeout awaiting response headers"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The overall limit covers the body: a trickle longer than it fails mid-read.
  auto overall = newOperationClient(operationTransportSettings(),
                                    ClientSettings{.timeout = Duration(150)});
  auto r2 = get(*overall, server.url("/slow"));
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  auto body = readAll(*r2);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().is(ErrorKind::Timeout)) << body.error().message();
  EXPECT_NE(body.error().message().find("timeout"), std::string::npos);
}

// No byte for the stall limit fails a transfer, waiting for headers or in
// the body; a reader that is merely slow (the transfer paused) is not stalled.
TEST_F(HttpClientTest, StallLimitEndsSilentServersOnly) {
  TestHttpServer server;
  server.on("GET", "/silent", [](const RecordedRequest&) {
    return ResponseSpec{.body = "never", .fault = Fault::StallBeforeHeaders};
  });
  server.on("GET", "/midway", [](const RecordedRequest&) {
    // Headers, then nothing. (Body bytes already received would keep libcurl's
    // speed, an average over the last five seconds, up for that long.)
    return ResponseSpec{
        .body = std::string(1000, 'x'), .fault = Fault::StallMidBody, .faultAfter = 0};
  });
  server.on("GET", "/big",
            [](const RecordedRequest&) { return ResponseSpec{.body = pattern(4 << 20)}; });
  TransportSettings stall = operationTransportSettings();
  stall.stallTimeout = Duration(1000);
  auto limited = newOperationClient(stall, ClientSettings{});

  for (const char* path : {"/silent", "/midway"}) {
    const auto start = std::chrono::steady_clock::now();
    auto resp = get(*limited, server.url(path));
    Error err = resp.ok() ? readAll(*resp).error() : resp.error();
    ASSERT_FALSE(err.ok()) << path;
    EXPECT_TRUE(err.is(ErrorKind::Timeout)) << err.message();
    EXPECT_NE(err.message().find("i/o timeout: no data received for 1 s"), std::string::npos)
        << err.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }

  auto resp = get(*limited, server.url("/big"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  char first[1024];
  ASSERT_TRUE(resp->read(first, sizeof first).ok());
  std::this_thread::sleep_for(2000ms);  // libcurl holds the rest, paused
  auto rest = readAll(*resp);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(rest->size() + sizeof first, std::size_t{4} << 20);
}

TEST(UrlForMessageTest, MasksPasswordsAndCutsLongUrls) {
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {"http://user:secret@host:8080/p?q=1", "http://user:***@host:8080/p?q=1"},
      {"https://user@host/", "https://user@host/"},
      {"http://:pw@host", "http://:***@host"},
      {"http://u:p@ss@host/x@y", "http://u:***@host/x@y"},
      {"http://host/path@x:y", "http://host/path@x:y"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlForMessage(c.url), c.shown) << c.url;
  const std::string shown = urlForMessage("http://h/" + std::string(10000, 'a'));
  EXPECT_LT(shown.size(), 400u);
  EXPECT_TRUE(shown.ends_with("more bytes)")) << shown;

  auto withNul = parseUrl(std::string("http://127.0.0.1/a\0b", 20));
  ASSERT_FALSE(withNul.ok());
  EXPECT_NE(withNul.error().message().find("invalid control character"), std::string::npos)
      << withNul.error().message();
  auto withPassword = parseUrl("http://u:hunter2@/");
  ASSERT_FALSE(withPassword.ok());
  EXPECT_EQ(withPassword.error().message().find("hunter2"), std::string::npos)
      << withPassword.error().message();
}

TEST_F(HttpClientTest, TlsVerifiesAgainstSslCertFile) {
  TestHttpServer server({.tls = true});
  server.on("GET", "/", [](const RecordedRequest&) {
    ResponseSpec s;
    s.body = "secure";
    return s;
  });
  env.set("SSL_CERT_FILE", "/nonexistent-dir/none.pem").set("SSL_CERT_DIR", "/nonexistent-dir");
  auto untrusted = get(*client, server.url("/"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().is(ErrorKind::Tls)) << untrusted.error().message();

  env.set("SSL_CERT_FILE", test::testCa().caCert);
  auto trusted = get(*client, server.url("/"));
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(*readAll(*trusted), "secure");
}

TEST_F(HttpClientTest, SharedDefaultClientHasNoOverallLimitButWorks) {
  TestHttpServer server;
  server.on("GET", "/", [](const RecordedRequest&) {
    ResponseSpec s;
    s.body = "hi";
    s.chunked = true;
    return s;
  });
  auto resp = get(*defaultClient(), server.url("/"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(*readAll(*resp), "hi");
}

}  // namespace
}  // namespace orvod::net
