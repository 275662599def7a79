// Busy servers: a 429 or 503 answer's "Retry-After" sets the pause before the
// next attempt of the manifest fetches and the downloads that retry, capped,
// within the same number of attempts, and a cancel ends the pause at once.
#include "download/retry_after.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string_view>
#include <thread>

#include "download/file_download.h"
#include "download/get_with_retry.h"
#include "download/resume_download.h"
#include "download_fixture.h"
#include "net/http_types.h"
#include "support/http_test_server.h"
#include "support/time_scale.h"

namespace orvod {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ResponseSpec;
using test::TestHttpServer;

TEST(RetryAfterTest, SecondsOrDateFromTheAnswerCappedAtAMinute) {
  constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    int status;
    test::HeaderList headers;
    std::optional<long> wantMs;
  } cases[] = {
      {503, {{"Retry-After", "7"}}, 7000},
      {429, {{"Retry-After", " 0 "}}, 0},
      {503, {{"Retry-After", "61"}}, 60000},
      {503, {{"Retry-After", "99999999999999999999999"}}, 60000},
      {503, {{"Date", kDate}, {"Retry-After", "Sun, 06 Nov 1994 08:50:07 GMT"}}, 30000},
      {503, {{"Date", kDate}, {"Retry-After", "Sunday, 06-Nov-94 09:49:37 GMT"}}, 60000},
      {503, {{"Date", kDate}, {"Retry-After", "Sun Nov  6 08:49:00 1994"}}, 0},  // passed
      // Without "Date" the machine's clock counts: long past, far ahead.
      {429, {{"Retry-After", kDate}}, 0},
      {429, {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 60000},
      // The caller's own pause.
      {503, {{"Retry-After", "-1"}}, std::nullopt},
      {503, {{"Retry-After", "1.5"}}, std::nullopt},
      {503, {{"Retry-After", "soon"}}, std::nullopt},
      {503, {}, std::nullopt},
      {500, {{"Retry-After", "7"}}, std::nullopt},
      {502, {{"Retry-After", "7"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    net::Response resp;
    resp.statusCode = c.status;
    for (const auto& [name, value] : c.headers) resp.headers.add(name, value);
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.headers.empty() ? std::string("-") : c.headers.back().second);
    const auto got = retryAfterPause(resp);
    ASSERT_EQ(got.has_value(), c.wantMs.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.wantMs);
    }
  }
}

// A `status` answer asking for `retryAfter` (empty: no header) `busy` times,
// then `body` (served with ranges).
class BusyServer {
 public:
  BusyServer(int status, std::string retryAfter, int busy, std::string body) {
    srv.on("GET", "/", [=, this](const RecordedRequest& r) {
      if (calls++ < busy) {
        ResponseSpec s{.status = status, .body = "busy"};
        if (!retryAfter.empty()) s.headers.emplace_back("Retry-After", retryAfter);
        return s;
      }
      return test::serveBytes(r, body);
    });
  }
  std::atomic<int> calls{0};
  TestHttpServer srv;
};

class RetryAfterDownloadTest : public test::DownloadTest {
 protected:
  Error fetch(const std::string& url) {
    return getWithRetry(ops, url,
                        {.decode = [](Result<std::string> body) { return body.error(); }});
  }
  Error download(const std::string& url) { return downloadWithResume(ops, url, dir / "f.part"); }
  Error wholeFile(const std::string& url) {
    return downloadFileWithRetry(ops, url, dir / "f.part", "", nullptr, "");
  }
  // The three ways a request is retried: "fetch", "resumable", "whole file".
  Error run(std::string_view flow, const std::string& url) {
    if (flow == "fetch") return fetch(url);
    return flow == "resumable" ? download(url) : wholeFile(url);
  }
  static constexpr std::array<std::string_view, 3> kFlows = {"fetch", "resumable", "whole file"};
};

TEST_F(RetryAfterDownloadTest, AskedPausesReplaceTheScheduleWithinFiveAttempts) {
  struct Case {
    int status;
    std::string retryAfter;
    int busy;  // answers before the file
    std::vector<long> pauses;
  } cases[] = {
      {503, "3", 2, {3000, 3000}},
      {429, "120", 1, {60000}},
      {503, "2", 9, {2000, 2000, 2000, 2000}},  // the fifth answer is the failure
  };
  const std::string file = test::patternBytes(5000);
  for (const auto& c : cases) {
    for (std::string_view flow : kFlows) {
      SCOPED_TRACE(std::string(flow) + " " + std::to_string(c.status) + " " + c.retryAfter);
      BusyServer busy(c.status, c.retryAfter, c.busy, file);
      clearRecords();
      std::filesystem::remove(dir / "f.part");
      const Error err = run(flow, busy.srv.url("/"));
      EXPECT_EQ(pauses(), c.pauses);
      EXPECT_EQ(busy.calls, std::min(c.busy + 1, 5));
      if (c.busy < 5) {
        ASSERT_TRUE(err.ok()) << err.message();
        if (flow != "fetch") {
          EXPECT_EQ(test::readFile(dir / "f.part"), file);
        }
      } else {
        EXPECT_NE(err.message().find(std::to_string(c.status)), std::string::npos) << err.message();
      }
      if (flow != "fetch") {
        EXPECT_EQ(messages().size(), c.pauses.size());  // one retry notice per pause
      }
    }
  }

  // Only 429 and 503 are heeded: a 500 keeps the fetch's own schedule, and
  // the downloads fail at once on it, as on a busy answer without the header.
  for (const auto& [status, header] : {std::pair{500, std::string("3")}, {503, ""}}) {
    SCOPED_TRACE(status);
    clearRecords();
    BusyServer forFetch(status, header, 1, file), forResume(status, header, 1, file),
        forWhole(status, header, 1, file);
    EXPECT_TRUE(fetch(forFetch.srv.url("/")).ok());
    EXPECT_EQ(pauses(), std::vector<long>{500});
    EXPECT_EQ(download(forResume.srv.url("/")).message(),
              "Unexpected status: " + std::to_string(status));
    EXPECT_TRUE(wholeFile(forWhole.srv.url("/"))
                    .message()
                    .starts_with("download failed: " + std::to_string(status)));
    EXPECT_EQ(pauses(), std::vector<long>{500});
  }
}

TEST_F(RetryAfterDownloadTest, CancelEndsTheAskedPauseAtOnce) {
  clock.realSleep = true;
  for (std::string_view flow : kFlows) {
    SCOPED_TRACE(flow);
    BusyServer busy(503, "30", 9, "x");
    OperationScope scope(ops);
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
      while (!stop && pauses().empty()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);  // well inside the pause
      cancelledAt = std::chrono::steady_clock::now();
      ops.cancel();
    });
    const Error err = run(flow, busy.srv.url("/"));
    const auto returnedAt = std::chrono::steady_clock::now();
    stop = true;
    canceller.join();
    EXPECT_EQ(err, errAborted());
    EXPECT_EQ(busy.calls, 1);
    EXPECT_LT(returnedAt - cancelledAt, 100ms * test::kTimeScale);
    clearRecords();
  }
}

}  // namespace
}  // namespace orvod
