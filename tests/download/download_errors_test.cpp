/*
 * Checks how download errors are sorted by two independent questions: is another attempt
 * worthwhile, and is the content corrupt. The first test feeds hand-made errors to both
 * classifiers. The others produce real failures on the loopback and pass what the HTTP layer
 * returns to isRetryableDownloadErr, so a change in that layer's error texts or kinds shows up
 * here. The fixture clears the proxy settings first, and the last test then sets its own.
 */
#include "download/download_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "core/operation.h"
#include "net/http_client.h"
#include "net/request_route.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/scoped_env.h"

namespace orvod {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::RecordedRequest;
using test::ResponseSpec;
using test::TestHttpServer;

TEST(DownloadErrorsTest, ClassifiesByKindAndText) {
  struct Case {
    Error err;
    bool retryable;
    bool corruption;
  };
  // The kind UnexpectedEof is enough for a retry, but corruption depends on the text: "body ended
  // early" with that kind gives true and false, while a plain error reading "unexpected EOF while
  // reading" gives true for both. Letter case does not matter, as "Connection Reset" and "CORRUPT"
  // show. HTTP status errors are not retried, not even a 503, and an abort counts as neither.
  Case cases[] = {
      {Error(), false, false},
      {errEof(), true, false},
      {errUnexpectedEof(), true, true},
      {errUnexpectedEof().wrap("copy failed: "), true, true},
      {Error(ErrorKind::UnexpectedEof, "body ended early"), true, false},
      {Error::make("read: Connection Reset by peer"), true, false},
      {Error::make("write: broken pipe"), true, false},
      {Error::make("net/http: request canceled (Client.Timeout exceeded)"), true, false},
      {Error::make("temporary failure in name resolution"), true, false},
      {Error::make("dial tcp: connectex: something"), true, false},
      {Error::make("A connection attempt failed because the host failed to respond"), true, false},
      {Error::make("lookup x: no such host"), true, false},
      {Error::make("wsarecv: gone"), true, false},
      {Error::make("proxyconnect tcp: refused"), true, false},
      {Error::make("the target machine actively refused it"), true, false},
      {Error::make("net::ERR_NETWORK_CHANGED"), true, false},
      {Error::make("net::ERR_INTERNET_DISCONNECTED"), true, false},
      {Error::make("software caused connection aborted"), true, false},
      {Error::make("unexpected EOF while reading"), true, true},
      {Error::make("Unexpected status: 404"), false, false},
      {Error::make("download failed: 503 Service Unavailable (https://x.test/)"), false, false},
      {Error::make("write /x: No space left on device"), false, false},
      {Error::make("content hash mismatch"), false, true},
      {Error::make("zip: Unexpected End of Stream"), false, true},
      {Error::make("archive is CORRUPT"), false, true},
      {Error::make("Engine sha256 mismatch. Expected a, got b"), false, false},
      {errAborted(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRetryableDownloadErr(c.err), c.retryable) << c.err.message();
    EXPECT_EQ(isContentCorruptionErr(c.err), c.corruption) << c.err.message();
  }
}

// The transient failures as our HTTP layer really reports them, from servers
// and proxies on the loopback, each counted as worth another attempt.
class RealFailuresTest : public ::testing::Test {
 protected:
  RealFailuresTest() { env.noProxies(); }

  // Sends a GET through `client` within an operation and reads the body.
  Error fetch(std::shared_ptr<net::HttpClient> client, const std::string& url) {
    // Each fetch gets a control and an operation of its own, so one failure cannot affect the
    // next. The factory hands out the given client, which lets a case choose its own time limits.
    OperationControl ops(nullptr, [client] { return client; });
    OperationScope scope(ops);
    auto resp = net::httpGet(ops, url);
    // Failures surface in two places: a refused connection or a header time-out comes back from
    // httpGet, while a body cut short appears only when readAll reads it.
    if (!resp.ok()) return resp.error();
    return readAll(*resp).error();
  }
  Error fetch(const std::string& url) { return fetch(net::newOperationClient(), url); }

  test::ScopedEnv env;
};

// A label longer than DNS allows fails in the local resolver without a query
// leaving the machine.
std::string unresolvableHost() { return std::string(70, 'a') + ".test"; }

TEST_F(RealFailuresTest, TransientTransportFailuresAreRetryable) {
  TestHttpServer server;
  // The route is the number of the fault, and the path lambda further down must build the same
  // string for the requests to find it.
  for (Fault f : {Fault::CloseMidBody, Fault::ResetMidBody, Fault::CloseWithoutResponse}) {
    server.on("GET", "/" + std::to_string(static_cast<int>(f)), [f](const RecordedRequest&) {
      ResponseSpec s;
      s.body = std::string(100000, 'x');
      s.fault = f;
      // Cutting a 100000-byte body after 5000 bytes leaves it plainly incomplete when the
      // connection ends.
      s.faultAfter = 5000;
      return s;
    });
  }
  server.on("GET", "/stall", [](const RecordedRequest&) {
    ResponseSpec s;
    s.fault = Fault::StallBeforeHeaders;
    return s;
  });
  server.on("GET", "/trickle", [](const RecordedRequest&) {
    ResponseSpec s;
    s.body = std::string(400, 'x');
    s.fault = Fault::Trickle;
    // 400 bytes in chunks of 10 with 20 ms between them take about 800 ms, far beyond the 150 ms
    // overall limit, so the time-out strikes while the body is arriving.
    s.trickleChunk = 10;
    s.trickleDelay = 20ms;
    return s;
  });
  // This server never accepts, which gives the 200 ms connect limit something to run out on.
  TestHttpServer silent({.neverAccept = true});

  // An empty optional leaves that limit unset, so each case shortens just the one it is about. The
  // connect limit is not optional, so the other cases pass a roomy 5 s.
  auto shortLimits = [](std::optional<net::Duration> headers, net::Duration connect,
                        std::optional<net::Duration> overall) {
    net::TransportSettings t = net::operationTransportSettings();
    t.responseHeaderTimeout = headers;
    t.dialer.connectTimeout = connect;
    return net::newOperationClient(t, net::ClientSettings{.timeout = overall});
  };
  auto path = [](Fault f) { return "/" + std::to_string(static_cast<int>(f)); };

  struct Case {
    const char* name;
    Error err;
  };
  // The requests run while this array is being filled, one after another; the loop below only
  // judges the stored errors.
  Case cases[] = {
      {"closed mid-body", fetch(server.url(path(Fault::CloseMidBody)))},
      {"reset mid-body", fetch(server.url(path(Fault::ResetMidBody)))},
      {"closed before answering", fetch(server.url(path(Fault::CloseWithoutResponse)))},
      {"refused", fetch("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/")},
      {"unresolvable host", fetch("http://" + unresolvableHost() + "/")},
      {"connect time-out", fetch(shortLimits({}, 200ms, {}), silent.url("/"))},
      {"header time-out", fetch(shortLimits(200ms, 5s, {}), server.url("/stall"))},
      {"overall time limit mid-body", fetch(shortLimits({}, 5s, 150ms), server.url("/trickle"))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.err.ok()) << c.name;
    EXPECT_TRUE(isRetryableDownloadErr(c.err)) << c.name << ": " << c.err.message();
    // A client's own time-out must not look like a user's cancel, because aborted errors are not
    // retried.
    EXPECT_FALSE(c.err.is(ErrorKind::Aborted)) << c.name;
  }
}

// Each operation client falls back to a direct connection when its proxy
// fails, so the proxy's own failure is seen on a transport that has only the
// proxy.
TEST_F(RealFailuresTest, UnreachableProxyIsRetryable) {
  struct Case {
    const char* name;
    std::string proxy;
  };
  Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(test::closedPort())},
      {"unresolvable", "http://" + unresolvableHost() + ":3128"},
  };
  for (const auto& c : cases) {
    // Both spellings are set so that the result does not depend on which one is read, and before
    // the transport is built so that it does not matter when.
    env.set("HTTP_PROXY", c.proxy).set("http_proxy", c.proxy);
    auto transport =
        net::newCurlTransport(net::operationTransportSettings(), net::ProxyRule::Environment);
    // With an HTTP proxy the origin's name is sent to the proxy and not resolved locally, so the
    // failure comes from the proxy address.
    auto req = net::newRequest("GET", "http://origin.test/file");
    ASSERT_TRUE(req.ok());
    auto resp = transport->roundTrip(*req);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_TRUE(isRetryableDownloadErr(resp.error())) << c.name << ": " << resp.error().message();
  }
}

}  // namespace
}  // namespace orvod
