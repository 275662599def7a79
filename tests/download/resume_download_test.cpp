/*
 * Drives the resuming download through broken, odd and refused answers from a test server. The
 * partial file is what links one attempt to the next: its length becomes the start of the Range
 * header, and the answer decides whether bytes are appended, the file is rewritten, or it is
 * deleted and fetched afresh. Each test compares the file, the ranges asked for, the messages and
 * the pauses, which together show the path taken. The last tests cancel before a request, in
 * mid-body and during a pause. Fixture records pile up within a test, so the loops clear them
 * before each case.
 */
#include "download/resume_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "download_fixture.h"
#include "support/http_test_server.h"
#include "support/time_scale.h"

namespace orvod {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::RecordedRequest;
using test::ResponseSpec;
using test::TestHttpServer;
namespace fs = std::filesystem;

constexpr const char* kRetry2 = "Сеть нестабильна, повтор 2/5";
// Expected for a 416 and also for a 206 that starts at the wrong offset, since both drop the
// partial file.
constexpr const char* kRestart416 = "Поврежденная докачка обнаружена, перезапускаем загрузку";
constexpr const char* kRestart200 = "Сервер не поддержал докачку, перезапуск загрузки целиком";

class ResumeDownloadTest : public test::DownloadTest {
 protected:
  fs::path target() const { return dir / "client.zip.part"; }
  std::string data = test::patternBytes(200000);
  TestHttpServer server;
};

// Gives no value for a request without the header, which is how the tests tell a fresh start from
// a resumed one.
std::optional<std::string> rangeOf(const RecordedRequest& r) { return r.header("Range"); }

// A body cut short, whether closed or reset, is retried after 500 ms and the
// next request asks only for the bytes not yet on disk.
TEST_F(ResumeDownloadTest, ResumesAfterADropFromTheBytesOnDisk) {
  for (Fault fault : {Fault::CloseMidBody, Fault::ResetMidBody}) {
    SCOPED_TRACE(static_cast<int>(fault));
    clearRecords();
    test::writeFile(target(), "");  // an empty partial file is no partial file
    std::atomic<int> calls{0};
    // The handler holds a reference to a counter that lives for one pass only. A separate path for
    // each fault keeps the second pass from reaching the first pass's handler.
    server.on("GET", "/f" + std::to_string(static_cast<int>(fault)), [&](const RecordedRequest& r) {
      // The helper answers the requested range, so the second request gets just the rest of the
      // data.
      ResponseSpec s = test::serveBytes(r, data);
      if (calls++ == 0) {
        s.fault = fault;
        s.faultAfter = 70000;
      }
      return s;
    });
    OperationScope scope(ops);
    Error err = downloadWithResume(ops, server.url("/f" + std::to_string(static_cast<int>(fault))),
                                   target());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(test::readFile(target()), data);

    auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 2u);
    // The server's list covers both passes of the loop, so the two newest requests are the ones
    // made by this pass.
    const auto& first = reqs[reqs.size() - 2];
    const auto& second = reqs.back();
    EXPECT_FALSE(rangeOf(first));
    ASSERT_TRUE(rangeOf(second));
    // Whatever reached the disk before the drop is where the range starts.
    std::int64_t from = std::stoll(rangeOf(second)->substr(6));
    EXPECT_GT(from, 0);
    // The exact offset is left open because a reset can discard bytes that were sent but not yet
    // read. It cannot lie beyond the 70000 bytes that were served.
    EXPECT_LE(from, 70000);
    EXPECT_EQ(*rangeOf(second), "bytes=" + std::to_string(from) + "-");

    EXPECT_EQ(messages(), std::vector<std::string>{kRetry2});
    EXPECT_EQ(pauses(), std::vector<long>{500});
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().stage, "downloading-content");
    EXPECT_EQ(ev.back().percent, 100);
    EXPECT_EQ(ev.back().downloaded, 200000);
    EXPECT_EQ(ev.back().total, 200000);
    for (const auto& e : ev) EXPECT_EQ(e.stage, "downloading-content");
  }
}

// A rejected range deletes the partial file and restarts at once; a range
// the server ignores rewrites the file within the same attempt.
TEST_F(ResumeDownloadTest, RestartsWhenTheServerRejectsOrIgnoresTheRange) {
  struct Case {
    const char* name;
    std::string partial;
    bool honourRange;
    std::vector<std::string> messages;
    std::vector<std::optional<std::string>> ranges;
  };
  // A complete file of 200000 bytes asks for "bytes=200000-", which lies past the end, so the 416
  // costs a second request without a range. The 11 bytes of "stale bytes" ask for "bytes=11-" and
  // get a 200, whose body is used directly, so one request is enough.
  Case cases[] = {
      {"416 for a complete partial file",
       data,
       true,
       {kRestart416},
       {"bytes=200000-", std::nullopt}},
      {"200 for a range", "stale bytes", false, {kRestart200}, {"bytes=11-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    TestHttpServer srv;
    bool honour = c.honourRange;
    srv.on("GET", "/", [&](const RecordedRequest& r) { return test::serveBytes(r, data, honour); });
    test::writeFile(target(), c.partial);
    Error err = downloadWithResume(ops, srv.url("/"), target());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(test::readFile(target()), data);
    std::vector<std::optional<std::string>> ranges;
    for (const auto& r : srv.requests()) ranges.push_back(rangeOf(r));
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(messages(), c.messages);
    // Neither restart counts as a network failure, so there is no wait before going on.
    EXPECT_TRUE(pauses().empty());
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    // The first event is the restart message, which carries no byte figures.
    EXPECT_FALSE(ev.front().percent);
    EXPECT_FALSE(ev.front().downloaded);
    EXPECT_EQ(ev.back().percent, 100);
  }
}

// A 206 whose "content-range" starts elsewhere than the bytes on disk end
// cannot be appended: the file would repeat or skip bytes. The partial file
// is dropped and the download starts over, as for a 416.
TEST_F(ResumeDownloadTest, RangeThatStartsElsewhereRestartsTheDownload) {
  struct Case {
    const char* name;
    std::size_t from;
  };
  // With 1000 bytes on disk, a body from offset 0 would repeat those 1000 bytes, and one from
  // offset 1500 would leave a gap of 500.
  for (const Case& c : {Case{"earlier", 0}, Case{"later", 1500}}) {
    SCOPED_TRACE(c.name);
    clearRecords();
    TestHttpServer srv;
    const std::size_t from = c.from;
    srv.on("GET", "/", [&](const RecordedRequest& r) {
      // The restarted request has no range and gets the full data, which is what lets the second
      // attempt succeed.
      if (!r.header("Range")) return test::serveBytes(r, data);
      ResponseSpec spec{.status = 206, .body = data.substr(from)};
      // The end position in this header is inclusive, hence the size minus one: "bytes
      // 1500-199999/200000" for the later case.
      spec.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                     std::to_string(data.size() - 1) + "/" +
                                                     std::to_string(data.size()));
      return spec;
    });
    test::writeFile(target(), data.substr(0, 1000));
    Error err = downloadWithResume(ops, srv.url("/"), target());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(test::readFile(target()), data);
    std::vector<std::optional<std::string>> ranges;
    for (const auto& r : srv.requests()) ranges.push_back(rangeOf(r));
    EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{"bytes=1000-", std::nullopt}));
    EXPECT_EQ(messages(), std::vector<std::string>{kRestart416});
  }
}

// How the total is worked out, seen through the progress events.
TEST_F(ResumeDownloadTest, TotalFromContentRangeOrLength) {
  // The tail is 199900 bytes long, so the partial 100 plus the body's length gives the 200000
  // expected where the header names no usable total.
  const std::string tail = data.substr(100);
  struct Case {
    const char* name;
    ResponseSpec spec;
    std::int64_t total;
  };
  auto partial206 = [&](std::string contentRange) {
    ResponseSpec s;
    s.status = 206;
    s.body = tail;
    if (!contentRange.empty()) s.headers.emplace_back("Content-Range", contentRange);
    return s;
  };
  // As a 200 it also makes the download rewrite the 100 bytes on disk, so the body has to be the
  // whole data and not the tail.
  ResponseSpec noLength;
  noLength.body = data;
  noLength.omitContentLength = true;
  Case cases[] = {
      {"asterisk total: partial plus length", partial206("bytes 100-199999/*"), 200000},
      {"zero total: partial plus length", partial206("bytes 100-199999/0"), 200000},
      {"no content-range", partial206(""), 200000},
      {"the whole size after the last slash", partial206("bytes 100-199999/200000"), 200000},
      {"200 without a length", noLength, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    TestHttpServer srv;
    ResponseSpec spec = c.spec;
    // The same answer goes out whatever range is asked for, so each row must fit a partial file of
    // exactly 100 bytes.
    srv.on("GET", "/", [spec](const RecordedRequest&) { return spec; });
    test::writeFile(target(), data.substr(0, 100));
    Error err = downloadWithResume(ops, srv.url("/"), target());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(test::readFile(target()), data);

    auto ev = events();
    std::vector<ProgressPayload> bytes;
    for (const auto& e : ev) {
      // Events with a message, such as the restart notice in the row answered with 200, are left
      // out because they carry no byte counts.
      if (e.message.empty()) bytes.push_back(e);
    }
    ASSERT_GE(bytes.size(), 2u);  // throttled events plus the final one
    for (const auto& e : bytes) {
      EXPECT_EQ(e.total, c.total);
      ASSERT_TRUE(e.downloaded);
      if (c.total == 0) {
        EXPECT_FALSE(e.percent) << "no length gives no percent";
      } else {
        ASSERT_TRUE(e.percent);
        // The percent is cut down, not rounded: 199999 of 200000 bytes is 99.9995 and shows as 99,
        // so 100 appears only when the last byte is there.
        EXPECT_EQ(*e.percent, static_cast<int>(static_cast<double>(*e.downloaded) / 200000 * 100));
      }
    }
    EXPECT_EQ(bytes.back().downloaded, 200000);
  }
}

// Statuses other than 200 and 206 end the download at once and leave the
// partial file as it was.
TEST_F(ResumeDownloadTest, UnexpectedStatusFailsAtOnceAndKeepsThePartialFile) {
  struct Case {
    int status;
    std::string partial;
    const char* message;
  };
  // The third row sends no range because there is no partial file, so there is nothing to drop and
  // its 416 is an ordinary failure instead of a restart.
  Case cases[] = {
      {404, "kept", "Unexpected status: 404"},
      {500, "kept", "Unexpected status: 500"},
      {416, "", "Unexpected status: 416"},  // 416 without a partial file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    clearRecords();
    TestHttpServer srv;
    int status = c.status;
    srv.on("GET", "/", [status](const RecordedRequest&) {
      ResponseSpec s;
      s.status = status;
      s.body = "nope";
      return s;
    });
    if (!c.partial.empty()) test::writeFile(target(), c.partial);
    Error err = downloadWithResume(ops, srv.url("/"), target());
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(srv.requests().size(), 1u);
    EXPECT_TRUE(pauses().empty());
    if (c.partial.empty()) {
      EXPECT_FALSE(fs::exists(target()));
    } else {
      EXPECT_EQ(test::readFile(target()), c.partial);
    }
    // Without this the 416 row would find the "kept" file of the row before, ask for a range, and
    // restart instead of failing.
    fs::remove(target());
  }
  // A URL that cannot be used fails at once too, with no retry pause.
  Error bad = downloadWithResume(ops, "not a url", target());
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(pauses().empty());
}

// The size check sees what is still to come and the whole, before the first
// byte is written; its refusal ends the download at once and leaves the
// partial file alone. Without a size there is nothing to ask.
TEST_F(ResumeDownloadTest, SizeCheckComesBeforeTheFirstByte) {
  server.on("GET", "/", [&](const RecordedRequest& r) { return test::serveBytes(r, data); });
  server.on("GET", "/unsized",
            [&](const RecordedRequest&) { return ResponseSpec{.body = data, .chunked = true}; });
  // The first number is what is still to come and the second is the whole: with 1000 bytes on disk
  // that is 199000 and 200000. The chunked answer gives no size, so its list stays empty.
  struct Case {
    std::string partial;
    std::string path;
    bool refuse;
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  } cases[] = {
      {"", "/", false, {{200000, 200000}}},
      {data.substr(0, 1000), "/", false, {{199000, 200000}}},
      {data.substr(0, 1000), "/", true, {{199000, 200000}}},
      {"", "/", true, {{200000, 200000}}},
      {"", "/unsized", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.partial.size()) + " " + std::to_string(c.refuse));
    clearRecords();
    fs::remove(target());
    if (!c.partial.empty()) test::writeFile(target(), c.partial);
    const std::size_t requestsBefore = server.requests().size();
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
    const Error refusal(ErrorKind::DiskFull, "Not enough disk space: test");
    Error err = downloadWithResume(ops, server.url(c.path), target(),
                                   [&](std::int64_t incoming, std::int64_t total) {
                                     asked.emplace_back(incoming, total);
                                     // This runs inside the download call, at the moment the check
                                     // is asked, so it catches a file that was created, cut or
                                     // extended too early.
                                     EXPECT_EQ(test::readFile(target()), c.partial);
                                     return c.refuse ? refusal : Error();
                                   });
    EXPECT_EQ(asked, c.asked);
    // The unsized row is set to refuse but is never asked, so it must end in a full download. That
    // is why the list is tested along with the flag.
    if (c.refuse && !c.asked.empty()) {
      EXPECT_EQ(err, refusal);
      EXPECT_EQ(server.requests().size(), requestsBefore + 1);
      EXPECT_TRUE(pauses().empty());
      // A refused download must not leave a new empty file behind when there was none before.
      EXPECT_EQ(fs::exists(target()), !c.partial.empty());
      if (!c.partial.empty()) {
        EXPECT_EQ(test::readFile(target()), c.partial);
      }
    } else {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(test::readFile(target()), data);
    }
  }
}

// A 206 that delivers less than its stated whole size ends as "unexpected
// EOF" and is resumed.
TEST_F(ResumeDownloadTest, BodyShortOfTheTotalIsResumed) {
  std::atomic<int> calls{0};
  server.on("GET", "/", [&](const RecordedRequest& r) {
    if (calls++ == 0) {
      ResponseSpec s;
      s.status = 206;
      s.body = data.substr(0, 1000);
      // The body is complete by its own range, 0 to 999, so only a comparison with the stated
      // 200000 shows that bytes are still to come.
      s.headers.emplace_back("Content-Range", "bytes 0-999/200000");
      return s;
    }
    return test::serveBytes(r, data);
  });
  Error err = downloadWithResume(ops, server.url("/"), target());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(test::readFile(target()), data);
  EXPECT_EQ(rangeOf(server.requests().back()), "bytes=1000-");
  EXPECT_EQ(pauses(), std::vector<long>{500});
}

// The retry schedule to the end: four drops, then either a fifth drop (its
// error is returned) or a 416 that uses up the last attempt.
TEST_F(ResumeDownloadTest, RetryScheduleEndsInTheLastErrorOrDownloadFailed) {
  for (bool fifthIs416 : {false, true}) {
    SCOPED_TRACE(fifthIs416);
    clearRecords();
    // The first pass ends with a partial file, which would otherwise make the second pass start
    // with a range.
    fs::remove(target());
    TestHttpServer srv;
    std::atomic<int> calls{0};
    srv.on("GET", "/", [&](const RecordedRequest& r) {
      ResponseSpec s = test::serveBytes(r, data);
      // The counter is raised in the first operand so that it counts in both passes, and it is
      // raised before the comparison, so 5 means the fifth request.
      if (++calls == 5 && fifthIs416) {
        s = ResponseSpec{};
        s.status = 416;
      } else {
        s.fault = Fault::CloseMidBody;
        s.faultAfter = 1000;
      }
      return s;
    });
    Error err = downloadWithResume(ops, srv.url("/"), target());
    EXPECT_EQ(srv.requests().size(), 5u);
    // The pause grows by 500 ms with each failure, and none follows the fifth attempt.
    EXPECT_EQ(pauses(), (std::vector<long>{500, 1000, 1500, 2000}));
    std::vector<std::string> expected = {kRetry2, "Сеть нестабильна, повтор 3/5",
                                         "Сеть нестабильна, повтор 4/5",
                                         "Сеть нестабильна, повтор 5/5"};
    if (fifthIs416) {
      expected.push_back(kRestart416);
      // The 416 deletes the file and asks for a restart, but no attempt is left to make it. The
      // call then ends with this general error instead of one from the network.
      EXPECT_EQ(err.message(), "download failed");
      EXPECT_FALSE(fs::exists(target()));
    } else {
      EXPECT_TRUE(err.is(ErrorKind::UnexpectedEof)) << err.message();
      EXPECT_EQ(test::readFile(target()), data.substr(0, fs::file_size(target())));
      // Each attempt is cut after 1000 bytes, so four of them give at most 4000. A larger file
      // shows that the fifth attempt added its bytes as well.
      EXPECT_GT(fs::file_size(target()), 4000u);
    }
    EXPECT_EQ(messages(), expected);
  }
}

// A cancel while the body streams ends with "aborted", keeps the bytes, and a
// later call resumes after them.
TEST_F(ResumeDownloadTest, CancelMidCopyThenResume) {
  // Atomic because the handler reads it while answering and the test changes it between the two
  // downloads.
  std::atomic<bool> stall{true};
  server.on("GET", "/", [&](const RecordedRequest& r) {
    ResponseSpec s = test::serveBytes(r, data);
    if (stall) {
      s.fault = Fault::StallMidBody;
      s.faultAfter = 40000;
    }
    return s;
  });
  {
    OperationScope scope(ops);
    std::thread canceller([&] {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      std::error_code ec;
      // Waiting for 40000 bytes on disk, the point where the server stalls, puts the cancel in the
      // middle of the body with a known file size. The deadline keeps the thread from waiting
      // forever if the file never gets that far.
      while (std::chrono::steady_clock::now() < deadline &&
             (!fs::exists(target()) || fs::file_size(target(), ec) < 40000)) {
        std::this_thread::sleep_for(5ms);
      }
      ops.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Error err = downloadWithResume(ops, server.url("/"), target());
    // The thread must be joined before the block ends, since destroying a std::thread that is
    // still joinable terminates the program.
    canceller.join();
    EXPECT_EQ(err, errAborted());
    // The body has stalled, so returning this soon shows that the cancel breaks into a read that
    // is waiting for data.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(pauses().empty());
  }
  // An ASSERT, because the range checked after the second download starts from exactly this size.
  ASSERT_EQ(fs::file_size(target()), 40000u);

  stall = false;
  // The first scope closed with its block, and the call under this new one succeeds, so the
  // earlier cancel does not carry over.
  OperationScope scope(ops);
  Error err = downloadWithResume(ops, server.url("/"), target());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(rangeOf(server.requests().back()), "bytes=40000-");
  EXPECT_EQ(test::readFile(target()), data);
}

// A cancel pending before the call stops it before any request.
TEST_F(ResumeDownloadTest, CancelBeforeTheCallSendsNothing) {
  server.on("GET", "/", [&](const RecordedRequest& r) { return test::serveBytes(r, data); });
  ops.cancel();
  EXPECT_EQ(downloadWithResume(ops, server.url("/"), target()), errAborted());
  EXPECT_TRUE(server.requests().empty());
}

// With the real clock a download shorter than a second reports its bytes
// once, at the end: the throttle starts when the body does.
TEST_F(ResumeDownloadTest, RealClockGivesOnlyTheFinalEventWithinASecond) {
  server.on("GET", "/", [&](const RecordedRequest& r) { return test::serveBytes(r, data); });
  clock.fakeNow = false;  // the real clock
  ASSERT_TRUE(downloadWithResume(ops, server.url("/"), target()).ok());
  auto ev = events();
  // A single event also means that no retry or restart message was sent.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].percent, 100);
  EXPECT_EQ(ev[0].downloaded, 200000);
}

// The default pause between attempts ends as soon as the operation is
// cancelled.
TEST_F(ResumeDownloadTest, CancelCutsTheRetryPauseShort) {
  server.on("GET", "/", [&](const RecordedRequest& r) {
    ResponseSpec s = test::serveBytes(r, data);
    s.fault = Fault::CloseMidBody;
    s.faultAfter = 1000;
    return s;
  });
  // The fixture's pauses normally return at once. This one has to last, or there would be no pause
  // for the cancel to interrupt.
  clock.realSleep = true;
  OperationScope scope(ops);
  // Releases the other thread if the download returns without ever sending a message, so the join
  // below cannot hang.
  std::atomic<bool> stop{false};
  // Needs no lock: the thread writes it, and it is read only after the join.
  std::chrono::steady_clock::time_point cancelledAt;
  // The retry message is the sign that the first attempt has failed. The thread polls for it and
  // then cancels.
  std::thread canceller([&] {
    while (!stop && messages().empty()) std::this_thread::sleep_for(2ms);
    cancelledAt = std::chrono::steady_clock::now();
    ops.cancel();
  });
  Error err = downloadWithResume(ops, server.url("/"), target());
  auto returnedAt = std::chrono::steady_clock::now();
  stop = true;
  canceller.join();
  EXPECT_EQ(err, errAborted());
  // The cancel fell between the first attempt and the second, so no further request went out.
  EXPECT_EQ(server.requests().size(), 1u);
  // The full first pause would be 500 ms, and the unscaled limit of 300 ms lies below it, so
  // sitting out the pause would not pass at normal speed.
  EXPECT_LT(returnedAt - cancelledAt, 300ms * test::kTimeScale);
}

}  // namespace
}  // namespace orvod
