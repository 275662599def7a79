// The daemon's line protocol, driven through real pipes.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "support/orvod_process.h"
#include "support/time_scale.h"

namespace orvod::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ProtocolE2E, ExactBytesOfCancelWhileIdle) {
  OrvodProcess d;
  d.send(R"({"id":5,"method":"cancel"})");
  EXPECT_EQ(d.child().readLine(),
            R"({"type":"progress","payload":{"stage":"cancelled","message":"Отменено"}})");
  EXPECT_EQ(d.child().readLine(), R"({"type":"response","id":5,"ok":true})");
}

TEST(ProtocolE2E, BlankLinesBadLinesAndUnknownMethods) {
  OrvodProcess d;
  d.send("");
  d.send("   \t ");
  d.send("\r");
  d.send(R"({"id":77,"method":"net-fetch-result","args":{"ok":true}})");  // nobody waits
  d.send("{broken");
  auto bad = d.next();
  ASSERT_TRUE(bad);  // nothing came before it: blank lines and the fetch result are silent
  EXPECT_EQ((*bad)["type"], "response");
  EXPECT_EQ((*bad)["id"], 0);
  EXPECT_EQ((*bad)["ok"], false);
  EXPECT_FALSE((*bad)["error"]["message"].get<std::string>().empty());

  d.send(R"({"id":1,"method":"Pause"})");
  auto capital = d.responseFor(1);
  ASSERT_TRUE(capital);
  EXPECT_EQ(*capital, json::parse(R"({"type":"response","id":1,"ok":false,"error":{"message":"Unknown method"}})"));

  d.send(R"({"id":2})");
  auto missing = d.responseFor(2);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"]["message"], "Unknown method");

  d.send(R"({"ID":3,"Method":"pause","args":[1,2,3]})");
  auto pause = d.responseFor(3);
  ASSERT_TRUE(pause);
  EXPECT_EQ((*pause)["ok"], true);
}

TEST(ProtocolE2E, EndOfInputExitsAtOnceWhileTasksAreBlocked) {
  OrvodProcess d;
  // Nobody reads the daemon's output, so its tasks block writing responses
  // once the pipe is full; end of input must still end the process at once.
  std::string burst;
  for (int i = 1; i <= 3000; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"method":"cancel"})" "\n";
  ASSERT_TRUE(d.child().write(burst));
  d.child().closeStdin();
  // Starting 3000 task threads is itself slow under ThreadSanitizer.
  auto status = d.child().wait(10s * kTimeScale);
  ASSERT_TRUE(status) << "daemon did not exit";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

TEST(ProtocolE2E, OverlongLineEndsTheProcess) {
  OrvodProcess d;
  d.send(R"({"id":1,"method":"resume"})");
  ASSERT_TRUE(d.responseFor(1));
  std::string huge(1024 * 1024 + 1, 'x');
  d.child().write(huge + "\n");
  auto status = d.child().wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(d.child().stderrText().find("[orvod] "), std::string::npos);
}

TEST(ProtocolE2E, LastLineWithoutLineFeedIsServed) {
  OrvodProcess d;
  d.child().write(R"({"id":9,"method":"resume"})");
  d.child().closeStdin();
  // The process may exit before the task answers; either way it exits 0 and
  // writes nothing but protocol lines.
  for (const auto& line : d.child().readAllLines(10s)) {
    EXPECT_EQ(line, R"({"type":"response","id":9,"ok":true})");
  }
  auto status = d.child().wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// Random, truncated and mangled lines: every non-blank line gets exactly one
// response, and the process survives to serve a final request.
TEST(ProtocolE2E, RandomInputNeverCrashesAndEveryLineIsAnswered) {
  std::mt19937 rng(20261216);
  const std::vector<std::string> seeds = {
      R"({"id":1,"method":"pause"})",
      R"({"id":2,"method":"resume","args":null})",
      R"({"id":-3,"method":"cancel","args":{"serverAddress":"x"}})",
      R"({"id":4,"method":"nope","args":[1,{"a":"\u00e9"}]})",
      R"({"id":5,"method":"","args":"Отменено"})",
      R"({"id":9223372036854775807,"method":"resume"})",
      R"([{"id":1}])",
      R"("just a string")",
  };
  auto isBlank = [](const std::string& s) {
    for (char c : s) {
      if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
    }
    return true;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) {
    std::string line = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:  // truncated
        line.resize(rng() % (line.size() + 1));
        break;
      case 1:  // a few bytes replaced by anything but a line feed
        for (int k = 0; k < 3; ++k) {
          char c = static_cast<char>(rng() % 256);
          line[rng() % line.size()] = c == '\n' ? '?' : c;
        }
        break;
      case 2: {  // random bytes
        line.assign(rng() % 40, ' ');
        for (char& c : line) {
          c = static_cast<char>(rng() % 256);
          if (c == '\n') c = '{';
        }
        break;
      }
      default:
        break;
    }
    lines.push_back(line);
  }
  size_t expected = 0;
  for (const auto& l : lines) expected += isBlank(l) ? 0 : 1;

  OrvodProcess d;
  std::thread writer([&] {
    for (const auto& l : lines) d.send(l);
    d.send(R"({"id":424242,"method":"resume"})");
  });
  size_t responses = 0;
  bool sawFinal = false;
  while (auto line = d.child().readLine(20s)) {
    auto msg = json::parse(*line);  // every output line is valid JSON
    if (msg["type"] != "response") continue;
    if (msg["id"] == 424242) {
      sawFinal = true;
      if (responses == expected) break;
      continue;
    }
    if (++responses == expected && sawFinal) break;
  }
  writer.join();
  EXPECT_TRUE(sawFinal);
  EXPECT_EQ(responses, expected);
  d.child().closeStdin();
  auto status = d.child().wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace orvod::test
