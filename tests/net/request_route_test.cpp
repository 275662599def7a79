/*
 * Checks how one HTTP request is bound to a cancellable context and which way it is sent. Each
 * test drives httpGet or doHTTP against a local test server, with the fixture's operation control
 * supplying the context. A cancel must surface as errAborted whichever phase the request is in,
 * and a request made outside an operation uses the context it carries. The last test installs a
 * front-end route, which is tried before the direct connection. That route is set through a free
 * function, so the fixture removes it after each test.
 */
#include "net/request_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/operation.h"
#include "net/http_client.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/time_scale.h"

namespace orvod::net {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::RecordedRequest;
using test::ResponseSpec;
using test::ServerOptions;
using test::TestHttpServer;
using Clock = std::chrono::steady_clock;

// The body is 1 MiB (1 << 20 bytes), far more than the offsets of 1000 and 70000 used below, so a
// mid-body stall leaves most of it unsent and a reader is still waiting when the cancel comes.
ResponseSpec withFault(Fault fault, std::size_t after = 0) {
  ResponseSpec s;
  s.body = std::string(1 << 20, 'x');
  s.fault = fault;
  s.faultAfter = after;
  return s;
}

class DoHttpTest : public ::testing::Test {
 protected:
  // Proxy settings from the developer's environment would otherwise take the requests away from
  // the local server.
  void SetUp() override { env.noProxies(); }
  void TearDown() override { setFrontendRoute(nullptr); }

  test::ScopedEnv env;
  OperationControl ops{nullptr, [] { return newOperationClient(); }};
};

// A cancel reaches a request in every phase and it ends as "aborted" at once.
TEST_F(DoHttpTest, CancelAbortsEveryPhaseWithinOneSecond) {
  struct Case {
    const char* name;
    ServerOptions options;
    ResponseSpec spec;
    bool readBody;
  };
  // Each row stops the exchange one phase later: no accept, an empty answer to the TLS hello, no
  // headers, and a body that stops after 70000 bytes. Only the last row gets a response back, so
  // only it reads the body.
  Case cases[] = {
      {"connect", {.neverAccept = true}, {}, false},
      {"tls handshake", {.tls = true, .rawReply = [](int) { return std::string(); }}, {}, false},
      {"waiting for headers", {}, withFault(Fault::StallBeforeHeaders), false},
      {"mid-body", {}, withFault(Fault::StallMidBody, 70000), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(c.options);
    ResponseSpec spec = c.spec;
    server.on("GET", "/", [spec](const RecordedRequest&) { return spec; });
    OperationScope op(ops);
    // A future from std::async waits for its thread when destroyed. It is declared after the
    // server, the spec and the operation scope, so the thread ends before the objects it captured
    // by reference go away.
    auto result = std::async(std::launch::async, [&]() -> Error {
      auto resp = httpGet(ops, server.url("/"));
      if (!resp.ok()) return resp.error();
      // Headers that arrive against expectation become an ordinary error, which fails the
      // comparison with errAborted instead of passing unnoticed.
      if (!c.readBody) return Error(ErrorKind::Other, "headers arrived");
      auto body = readAll(*resp);
      return mapAbortErr(body.error());
    });
    // Gives the request time to reach the phase under test; the zero wait after it proves that the
    // request is still blocked there.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(result.wait_for(0s), std::future_status::timeout) << "ended before the cancel";
    auto cancelAt = Clock::now();
    ops.cancel();
    ASSERT_EQ(result.wait_for(1s * test::kTimeScale), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelAt, 1s * test::kTimeScale);
    EXPECT_EQ(result.get(), errAborted());
  }
}

TEST_F(DoHttpTest, RequestKeepsTheContextOfItsOperation) {
  TestHttpServer server;
  server.on("GET", "/",
            [](const RecordedRequest&) { return withFault(Fault::StallMidBody, 1000); });
  auto first = ops.beginOperation();
  auto resp = httpGet(ops, server.url("/"));
  ASSERT_TRUE(resp.ok());
  // A second operation takes the slot: it cancels the first one's context,
  // which the body in flight is still bound to.
  auto second = ops.beginOperation();
  auto body = readAll(*resp);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(mapAbortErr(body.error()), errAborted());
  EXPECT_FALSE(ops.isAborted());  // the second operation runs on
  ops.endOperation(second);
  ops.endOperation(first);
}

TEST_F(DoHttpTest, OutsideOperationsUsesOwnContextAndReportsPendingCancel) {
  TestHttpServer server;
  server.on("GET", "/ok", [](const RecordedRequest&) {
    ResponseSpec s;
    s.body = "fine";
    return s;
  });
  auto own = Context::make();
  auto req = newRequest("GET", server.url("/ok"));
  ASSERT_TRUE(req.ok());
  req->ctx = own;
  auto resp = doHTTP(ops, *req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*readAll(*resp), "fine");

  own->cancel();
  auto cancelled = doHTTP(ops, *req);
  EXPECT_EQ(cancelled.error(), errAborted());

  // A cancel with nothing running turns a failing request into "aborted".
  ops.cancel();
  // Port 1 on loopback is expected to have no listener, so the connection is refused; the pending
  // cancel changes how that failure is reported.
  auto failing = httpGet(ops, "http://127.0.0.1:1/");
  EXPECT_EQ(failing.error(), errAborted());
  OperationScope next(ops);  // the next operation clears the pending cancel
  auto refused = httpGet(ops, "http://127.0.0.1:1/");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos);
}

class FakeRoute : public FrontendRoute {
 public:
  explicit FakeRoute(Result<std::string> outcome) : outcome_(std::move(outcome)) {}
  bool enabled() const override { return true; }
  Result<Response> send(Request& req) override {
    // Recorded before the outcome is looked at, so the test can compare it with the context in the
    // operation slot even when the route fails.
    seenCtx = req.ctx;
    if (!outcome_.ok()) return outcome_.error();
    Response r;
    r.statusCode = 200;
    r.status = "200 OK";
    r.body = memoryBody(*outcome_);
    return r;
  }
  ContextPtr seenCtx;

 private:
  Result<std::string> outcome_;
};

TEST_F(DoHttpTest, FrontendRouteComesFirstAndFallsBackDirect) {
  TestHttpServer server;
  server.on("GET", "/", [](const RecordedRequest&) {
    ResponseSpec s;
    s.body = "direct";
    return s;
  });
  OperationScope op(ops);

  auto good = std::make_shared<FakeRoute>(std::string("via front end"));
  setFrontendRoute(good);
  auto r1 = httpGet(ops, server.url("/"));
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(*readAll(*r1), "via front end");
  EXPECT_EQ(good->seenCtx, ops.slot().ctx);
  // The route's answer is final: the server must not see a second, direct copy of the request.
  EXPECT_TRUE(server.requests().empty());

  setFrontendRoute(std::make_shared<FakeRoute>(Error(ErrorKind::Other, "bridge down")));
  testing::internal::CaptureStderr();
  auto r2 = httpGet(ops, server.url("/"));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*readAll(*r2), "direct");
  EXPECT_NE(log.find("[orvod] Chromium HTTP failed for 127.0.0.1:" + std::to_string(server.port()) +
                     " (bridge down), falling back to "),
            std::string::npos)
      << log;

  // An abort from the route is not a reason to fall back, unlike "bridge down" above.
  setFrontendRoute(std::make_shared<FakeRoute>(errAborted()));
  auto r3 = httpGet(ops, server.url("/"));
  EXPECT_EQ(r3.error(), errAborted());
  // The single request is the fallback of r2: r1 was answered by the route and r3 was aborted.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace orvod::net
