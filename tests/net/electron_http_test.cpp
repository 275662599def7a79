/*
 * Sends HTTP requests through a front end as JSON lines and checks what comes back. The fixture
 * installs an emitter that queues each line; a test sends on another thread, takes the line with
 * nextLine(), writes the destination file itself where a body is wanted, and answers through
 * completeElectronFetch() with the line's id. A send blocks until a result, a cancel or a time
 * limit ends it, hence the second thread. The emitter and the front-end route are process-wide and
 * the emitter points into the fixture, so TearDown removes both.
 */
#include "net/electron_http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/operation.h"
#include "net/fetch_results.h"
#include "net/http_client.h"
#include "net/request_route.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvod::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Plays the front end: collects the fetch lines the route writes.
class ElectronRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.noProxies();
    // Runs on the sending thread, so both lists are guarded by mu_. The text is kept beside the
    // parsed form because plain json sorts its keys and would lose the order in which the line was
    // written. An empty Error means success and lets the fetch go on to wait.
    setElectronFetchEmitter([this](const nlohmann::ordered_json& line) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(json::parse(line.dump()));
        raw_.push_back(line.dump());
      }
      cv_.notify_all();
      return Error();
    });
  }
  void TearDown() override {
    setFrontendRoute(nullptr);
    setElectronFetchEmitter(nullptr);
  }

  json nextLine(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !lines_.empty(); })) return json();
    json line = lines_.front();
    lines_.pop_front();
    return line;
  }
  std::size_t pendingLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }

  // A future from std::async waits in its destructor. A test that stops at a failed assertion
  // therefore stays until send() has ended, and the fixture is not destroyed under it.
  std::future<Result<Response>> sendAsync(Request req) {
    return std::async(std::launch::async,
                      [this, req = std::move(req)]() mutable { return route_.send(req); });
  }

  test::ScopedEnv env_;
  test::TempDir base_;
  // Not created here, so the route has to make it. Members are built in the order written:
  // downloads_ needs base_, and route_ needs the three above it.
  std::filesystem::path downloads_ = base_ / "downloads";
  OperationControl ops_{nullptr, [] { return newOperationClient(); }};
  // idle bounds a fetch outside an operation (8 s), operation one inside it (1200000 ms, or 20
  // minutes); grace is extra waiting after that limit before the route gives up.
  ElectronFetchLimits limits_{.idle = 8000ms, .operation = 1200000ms, .grace = 5000ms};
  ElectronRoute route_{ops_, downloads_, limits_};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> lines_;
  std::vector<std::string> raw_;  // every line as written, in order
};

TEST(ElectronHTTPEnabled, OnlyExactlyOne) {
  test::ScopedEnv env;
  for (const char* v : {"true", "yes", "", "1 ", "01", "TRUE"}) {
    env.set("ORVO_HTTP_VIA_ELECTRON", v);
    EXPECT_FALSE(electronHTTPEnabled()) << v;
  }
  env.unset("ORVO_HTTP_VIA_ELECTRON");
  EXPECT_FALSE(electronHTTPEnabled());
  env.set("ORVO_HTTP_VIA_ELECTRON", "1");
  EXPECT_TRUE(electronHTTPEnabled());
}

TEST(CanonicalHeaderKey, Cases) {
  // Each part after a dash is capitalised and the rest lowered: X-FOO-bar gives X-Foo-Bar. A space
  // cannot occur in a header name, so "a b" comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {{"content-type", "Content-Type"},
                                                       {"X-FOO-bar", "X-Foo-Bar"},
                                                       {"range", "Range"},
                                                       {"a b", "a b"},
                                                       {"", ""},
                                                       {"-x", "-X"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

// A GET outside an operation: the line's exact shape, the body served from
// the destination file, which goes away when the body is closed.
TEST_F(ElectronRouteTest, GetLineShapeAndResponse) {
  auto req = newRequest("GET", "http://example.test:8080/info?x=<1>");
  ASSERT_TRUE(req.ok());
  req->headers.add("accept", "application/json");
  req->headers.add("Accept", "text/plain");  // only the first value travels
  req->headers.add("x-b", "2");
  auto fut = sendAsync(std::move(*req));

  json line = nextLine();
  ASSERT_TRUE(line.is_object());
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto ordered = nlohmann::ordered_json::parse(raw_.at(0));
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "method", "url", "headers", "destPath",
                                            "timeoutMs"}));
  EXPECT_EQ(line["type"], "net-fetch");
  EXPECT_EQ(line["method"], "GET");
  EXPECT_EQ(line["url"], "http://example.test:8080/info?x=<1>");
  EXPECT_EQ(line["headers"], json::parse(R"({"Accept":"application/json","X-B":"2"})"));
  EXPECT_EQ(line["timeoutMs"], 8000);
  std::filesystem::path dest = line["destPath"].get<std::string>();
  EXPECT_EQ(dest.parent_path(), downloads_);
  EXPECT_EQ(dest.filename().string().rfind("chromium-", 0), 0u);
  EXPECT_EQ(dest.extension(), ".bin");
  EXPECT_NE(dest.filename().string().find("-" + std::to_string(::getpid()) + ".bin"),
            std::string::npos);

  // The body has to be in place before the result is delivered, because the response is opened
  // from this file once the send wakes. Status 0 with ok set is read as 200, and the ten bytes of
  // "hello body" supply the missing Content-Length.
  test::writeFile(dest, "hello body");
  completeElectronFetch(
      line["id"],
      NetFetchResultArgs{.ok = true, .status = 0, .headers = {{"content-type", "text/x"}}});
  auto resp = fut.get();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->headers.get("Content-Type"), "text/x");
  EXPECT_EQ(resp->headers.get("Content-Length"), "10");
  EXPECT_EQ(resp->contentLength, 10);
  EXPECT_TRUE(resp->uncompressed);
  EXPECT_EQ(readAll(*resp).value(), "hello body");
  EXPECT_TRUE(std::filesystem::exists(dest));
  resp->close();
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(OpenElectronResponse, StatusAndLength) {
  test::TempDir dir;
  Request req;
  struct Case {
    int status;
    std::map<std::string, std::string> headers;
    int wantCode;
    const char* wantStatus;
    const char* wantLength;
  };
  // A status of -1 becomes 200. A given Content-Length header of 99 is passed on although
  // contentLength stays at the three bytes in the file. 599 has no standard reason phrase, so its
  // status text ends in a space.
  const Case cases[] = {
      {-1, {}, 200, "200 OK", "3"},
      {404, {{"Content-Length", "99"}}, 404, "404 Not Found", "99"},
      {599, {}, 599, "599 ", "3"},
  };
  for (const auto& c : cases) {
    auto path = dir / "f.bin";
    test::writeFile(path, "abc");
    auto resp = openElectronResponse(req, c.status, c.headers, path);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->statusCode, c.wantCode);
    EXPECT_EQ(resp->status, c.wantStatus);
    EXPECT_EQ(resp->headers.get("Content-Length"), c.wantLength);
    EXPECT_EQ(resp->contentLength, 3);  // the file's size whatever the header says
    resp->close();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(openElectronResponse(req, 200, {}, dir / "missing.bin").ok());
}

// A POST's body file exists, readable by its owner only, while the fetch
// waits; a failed result deletes both files and keeps the body in memory.
TEST_F(ElectronRouteTest, PostBodyFileLifetime) {
  auto req = newRequest("POST", "http://example.test/api");
  ASSERT_TRUE(req.ok());
  req->setBody("payload bytes");
  // The request is moved away below; this handle shares its body, so the test can see that
  // deleting the file left the body usable for a repeat.
  auto body = req->body;
  auto fut = sendAsync(std::move(*req));

  json line = nextLine();
  ASSERT_TRUE(line.contains("bodyPath"));
  std::filesystem::path bodyPath = line["bodyPath"].get<std::string>();
  EXPECT_EQ(bodyPath.parent_path(), downloads_);
  EXPECT_EQ(bodyPath.filename().string().rfind("chromium-body-", 0), 0u);
  EXPECT_EQ(test::readFile(bodyPath), "payload bytes");
  struct stat st {};
  ASSERT_EQ(::stat(bodyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::path dest = line["destPath"].get<std::string>();
  test::writeFile(dest, "partial");
  completeElectronFetch(line["id"], NetFetchResultArgs{.ok = false, .error = ""});
  auto resp = fut.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "electron HTTP failed");
  EXPECT_FALSE(std::filesystem::exists(bodyPath));
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_EQ(*body, "payload bytes");
}

// The downloads directory and its missing parents are made 0755 whatever
// the file-creation mask; one that cannot be made fails the fetch before
// any line is written.
TEST_F(ElectronRouteTest, DownloadsDirectoryIsMade0755) {
  const std::filesystem::path nested = base_ / "new/parent/downloads";
  ElectronRoute route(ops_, nested, limits_);
  auto req = newRequest("GET", "http://example.test/x");
  ASSERT_TRUE(req.ok());
  // With a mask of 0 a directory made with wider permissions would keep them, so 0755 has to come
  // from the route itself. The mask belongs to the whole process; it is put back once the line
  // arrives, as the directories exist by then.
  const mode_t oldMask = ::umask(0);
  auto fut = std::async(std::launch::async, [&] { return route.send(*req); });
  json line = nextLine();
  ::umask(oldMask);
  ASSERT_TRUE(line.is_object());
  for (const auto& dir : {base_ / "new", base_ / "new/parent", nested}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  completeElectronFetch(line["id"], NetFetchResultArgs{.ok = false, .error = "x"});
  EXPECT_FALSE(fut.get().ok());

  // A plain file in the middle of the path makes the directory impossible to create. send() can
  // run on this thread because it returns without waiting for a result.
  test::writeFile(base_ / "file", "not a directory");
  ElectronRoute blocked(ops_, base_ / "file/downloads", limits_);
  auto resp = blocked.send(*req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("mkdir"), std::string::npos) << resp.error().message();
  EXPECT_EQ(pendingLines(), 0u);
}

TEST_F(ElectronRouteTest, NoEmitter) {
  setElectronFetchEmitter(nullptr);
  auto req = newRequest("POST", "http://example.test/api");
  req->setBody("x");
  auto resp = route_.send(*req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "electron HTTP bridge is not ready");
  // The emitter is checked before anything is written: neither the directory nor a body file is
  // left behind.
  EXPECT_FALSE(std::filesystem::exists(downloads_));
}

// Through doHTTP: a failed front-end fetch is repeated directly with the
// whole body; an "aborted" one is not repeated at all.
TEST_F(ElectronRouteTest, DoHttpFallbackAndAbort) {
  test::TestHttpServer server;
  server.on("POST", "/echo", [](const test::RecordedRequest& r) {
    return test::ResponseSpec{.body = "direct:" + r.body};
  });
  env_.set("ORVO_HTTP_VIA_ELECTRON", "1");
  setFrontendRoute(std::make_shared<ElectronRoute>(ops_, downloads_, limits_));

  auto post = [&] {
    auto req = newRequest("POST", server.url("/echo"));
    req->setBody(std::string(100000, 'b'));
    return std::async(std::launch::async,
                      [this, r = std::move(*req)]() mutable { return doHTTP(ops_, std::move(r)); });
  };

  auto fut = post();
  json line = nextLine();
  completeElectronFetch(line["id"], NetFetchResultArgs{.ok = false, .error = "net::ERR_FAILED"});
  auto resp = fut.get();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(readAll(*resp).value(), "direct:" + std::string(100000, 'b'));

  // "ok" true but no destination file: also repeated directly.
  fut = post();
  line = nextLine();
  // The test writes nothing to destPath, so opening the response fails although the result says
  // ok. The request count of 2 is one direct repeat for each of the two fetches so far.
  completeElectronFetch(line["id"], NetFetchResultArgs{.ok = true, .status = 200});
  resp = fut.get();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(server.requests().size(), 2u);

  fut = post();
  line = nextLine();
  completeElectronFetch(line["id"], NetFetchResultArgs{.ok = false, .error = "aborted"});
  resp = fut.get();
  ASSERT_FALSE(resp.ok());
  // The text "aborted" is turned into the abort error, and the unchanged count shows that no
  // repeat was sent.
  EXPECT_EQ(resp.error(), errAborted());
  EXPECT_EQ(server.requests().size(), 2u);
}

// No result in time: one abort line, the time-out error, and a result that
// arrives afterwards is dropped without reaching the next fetch.
TEST_F(ElectronRouteTest, TimeoutAbortsAndDropsLateResult) {
  // The wait lasts the limit plus the grace: 150 + 100 = 250 ms, the least time checked below. The
  // front end is told only the 150.
  ElectronRoute quick(ops_, downloads_, {.idle = 150ms, .operation = 150ms, .grace = 100ms});
  auto req = newRequest("GET", "http://late.test:81/x");
  auto started = std::chrono::steady_clock::now();
  auto fut = std::async(std::launch::async, [&] { return quick.send(*req); });
  json line = nextLine();
  EXPECT_EQ(line["timeoutMs"], 150);
  std::filesystem::path dest = line["destPath"].get<std::string>();
  test::writeFile(dest, "x");

  json abort = nextLine();
  EXPECT_EQ(abort, json({{"type", "net-fetch-abort"}, {"id", line["id"]}}));
  auto resp = fut.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "electron HTTP timeout for late.test:81");
  EXPECT_FALSE(std::filesystem::exists(dest));

  completeElectronFetch(line["id"], NetFetchResultArgs{.ok = true, .status = 200});
  // This goes through route_, not quick, yet its id is higher: both draw from one counter, so the
  // late result's id cannot match the new fetch.
  auto next = sendAsync(*newRequest("GET", "http://late.test:81/y"));
  json line2 = nextLine();
  EXPECT_GT(line2["id"].get<std::int64_t>(), line["id"].get<std::int64_t>());
  completeElectronFetch(line2["id"], NetFetchResultArgs{.ok = false, .error = "second"});
  EXPECT_EQ(next.get().error().message(), "second");
}

// During an operation: the long time limit with "reportProgress", and a
// cancel writes exactly one abort for the waiting fetch.
TEST_F(ElectronRouteTest, CancelDuringOperation) {
  OperationScope scope(ops_);
  auto req = newRequest("GET", "http://example.test/big");
  req->ctx = ops_.slot().ctx;
  auto fut = sendAsync(std::move(*req));
  json line = nextLine();
  EXPECT_EQ(line["timeoutMs"], 1200000);
  EXPECT_EQ(line["reportProgress"], true);
  std::filesystem::path dest = line["destPath"].get<std::string>();
  test::writeFile(dest, "part");

  ops_.cancel();
  auto resp = fut.get();
  EXPECT_EQ(resp.error(), errAborted());
  EXPECT_EQ(nextLine(), json({{"type", "net-fetch-abort"}, {"id", line["id"]}}));
  // The cancel and the woken fetch must not both write an abort, so nothing may be left after the
  // one just taken.
  EXPECT_EQ(pendingLines(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dest));
}

// A context deadline sooner than the time allowed shortens it; once it
// passes the fetch ends with the context's error (not an abort).
TEST_F(ElectronRouteTest, ContextDeadlineShortensLimit) {
  auto req = newRequest("GET", "http://example.test/soon");
  req->ctx = Context::makeChild(Context::make(), std::chrono::steady_clock::now() + 300ms);
  auto fut = sendAsync(std::move(*req));
  json line = nextLine();
  // The limit sent is what remains of the 300 ms, since that is below the idle 8000: a start 5 ms
  // late gives about 295. The lower bound of 100 leaves room for a slow thread start.
  EXPECT_LE(line["timeoutMs"].get<int>(), 300);
  EXPECT_GT(line["timeoutMs"].get<int>(), 100);
  EXPECT_FALSE(line.contains("reportProgress"));
  auto resp = fut.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(ErrorKind::DeadlineExceeded)) << resp.error().message();
  // The caller gets the deadline error, but the front end is still told to stop its fetch.
  EXPECT_EQ(nextLine()["type"], "net-fetch-abort");
}

}  // namespace
}  // namespace orvod::net
