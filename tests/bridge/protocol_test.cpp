/*
 * Pins the JSON line protocol in both directions. Requests are decoded from single lines, with the
 * accepted shapes and the refused ones side by side in a table. Responses and progress events are
 * compared as whole strings, so key order, escaping and left-out fields are all part of what is
 * checked.
 */
#include "bridge/protocol.h"

#include <gtest/gtest.h>

namespace orvod {
namespace {

struct DecodeCase {
  const char* line;
  bool ok;
  // The id and method are compared only for lines that decode; refused lines need just a non-empty
  // error message.
  std::int64_t id;
  std::string method;
};

TEST(DecodeRequest, Table) {
  // Keys match in either case, and a missing or null field gives 0 or "". An id must be written as
  // an integer: 1e3 is refused though its value is whole, and 9223372036854775808 is one above
  // INT64_MAX.
  const DecodeCase cases[] = {
      {R"({"id":5,"method":"install","args":{"serverAddress":"a"}})", true, 5, "install"},
      {R"({"ID":7,"Method":"cancel"})", true, 7, "cancel"},
      {R"({"id":-3})", true, -3, ""},
      {R"({"method":"pause"})", true, 0, "pause"},
      {R"({"id":9223372036854775807})", true, INT64_MAX, ""},
      {R"({"id":null,"method":null})", true, 0, ""},
      {R"({"id":5,"method":"x","extra":[1,2],"nested":{"id":9}})", true, 5, "x"},
      {"null", true, 0, ""},
      {R"({"id":1.5})", false, 0, ""},
      {R"({"id":"5"})", false, 0, ""},
      {R"({"id":1e3})", false, 0, ""},
      {R"({"id":true})", false, 0, ""},
      {R"({"id":9223372036854775808})", false, 0, ""},
      {R"({"method":5})", false, 0, ""},
      {R"([1,2])", false, 0, ""},
      {R"("text")", false, 0, ""},
      {R"({"id":1)", false, 0, ""},
      {R"({"id":1} trailing)", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto req = decodeRequest(c.line);
    ASSERT_EQ(req.ok(), c.ok) << c.line << " -> " << req.error().message();
    if (!c.ok) {
      EXPECT_FALSE(req.error().message().empty()) << c.line;
      continue;
    }
    EXPECT_EQ(req->id, c.id) << c.line;
    EXPECT_EQ(req->method, c.method) << c.line;
  }
}

TEST(DecodeRequest, ArgsStayUndecoded) {
  auto req = decodeRequest(R"({"id":1,"method":"launch","ARGS":{"username":"u","n":[1]}})");
  ASSERT_TRUE(req.ok());
  // The arguments are compared as parsed JSON dumped again, whose object keys come out sorted: "n"
  // precedes "username" although it was sent second.
  EXPECT_EQ(req->args.dump(), R"({"n":[1],"username":"u"})");
}

TEST(EncodeResponse, ExactBytes) {
  EXPECT_EQ(encodeResponse(5, Error()), R"({"type":"response","id":5,"ok":true})");
  EXPECT_EQ(encodeResponse(0, Error::make("bad <input>")),
            R"({"type":"response","id":0,"ok":false,"error":{"message":"bad \u003cinput\u003e"}})");
  // An ordered object keeps insertion order, so "status" stays ahead of "needs_content"; a plain
  // nlohmann::json would sort them the other way.
  nlohmann::ordered_json result;
  result["status"] = "play";
  result["needs_content"] = false;
  EXPECT_EQ(encodeResponse(3, Error(), result),
            R"({"type":"response","id":3,"ok":true,"result":{"status":"play","needs_content":false}})");
}

TEST(EncodeProgress, OmissionRules) {
  EXPECT_EQ(encodeProgress({.stage = "cancelled", .message = "Отменено"}),
            R"({"type":"progress","payload":{"stage":"cancelled","message":"Отменено"}})");
  // A percent of 0 is a value and is written; only an unset one is left out. The same goes for the
  // byte counts in the next case.
  EXPECT_EQ(encodeProgress({.stage = "extracting-engine", .percent = 0}),
            R"({"type":"progress","payload":{"stage":"extracting-engine","percent":0}})");
  EXPECT_EQ(encodeProgress({.stage = "downloading-content", .downloaded = 0, .total = 0}),
            R"({"type":"progress","payload":{"stage":"downloading-content","downloaded":0,"total":0}})");
  EXPECT_EQ(encodeProgress({.stage = "downloading-content",
                            .percent = 50,
                            .message = "m",
                            .downloaded = 5,
                            .total = 10}),
            R"({"type":"progress","payload":{"stage":"downloading-content","percent":50,"message":"m","downloaded":5,"total":10}})");
}

}  // namespace
}  // namespace orvod
