/*
 * Pins how a server info record is read from JSON and written back. Reading forgives absent keys,
 * nulls, unknown keys and letter case, but not a value of the wrong type, which becomes an error
 * naming its key. Writing has a fixed key order, and the last test feeds its output to the decoder
 * to show that the two agree.
 */
#include "server/server_info.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_write.h"

namespace orvod {
namespace {

TEST(ServerInfoDecode, ReadsLeniently) {
  struct Case {
    const char* name;
    const char* body;
    ServerInfo want;
  };
  // Each text differs from the others, so two keys swapped in the decoder would show up in the
  // comparison.
  BuildInfo full{.download_url = "d", .manifest_url = "m", .manifest_download_url = "md",
                 .manifest_hash = "mh", .hash = "h", .engine_version = "e", .version = "v",
                 .fork_id = "f", .acz = true};
  // For auth, presence matters apart from content: null or a missing key gives no auth, while {}
  // gives one with an empty key. In the last case the second value is malformed, which shows that
  // reading stops after the first.
  Case cases[] = {
      {"every key",
       R"({"connect_address":"udp://a:1","build":{"download_url":"d","manifest_url":"m",
           "manifest_download_url":"md","manifest_hash":"mh","hash":"h","engine_version":"e",
           "version":"v","fork_id":"f","acz":true},"auth":{"public_key":"k"}})",
       {.connect_address = "udp://a:1", .build = full, .auth = ServerAuth{"k"}}},
      {"keys in any letter case, unknown keys ignored",
       R"({"Connect_Address":"c","BUILD":{"Download_URL":"d","ACZ":true,"extra":[1]},
           "Auth":{"PUBLIC_KEY":"k"},"players":12})",
       {.connect_address = "c", .build = {.download_url = "d", .acz = true}, .auth = ServerAuth{"k"}}},
      {"an exact key wins over a case variant",
       R"({"build":{"Hash":"wrong","hash":"right"}})", {.build = {.hash = "right"}}},
      {"missing keys read empty", R"({})", {}},
      {"null members read empty",
       R"({"connect_address":null,"build":{"hash":null,"acz":null},"auth":null})", {}},
      {"a null build is no build", R"({"build":null})", {}},
      {"null auth is no auth", R"({"auth":null})", {}},
      {"an empty auth object is an auth", R"({"auth":{}})", {.auth = ServerAuth{}}},
      {"null record", "null", {}},
      {"only the first value counts", R"( {"build":{"hash":"h"}} {"build": garbage)",
       {.build = {.hash = "h"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeServerInfo(c.body);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Whole records are compared, so a field that a case does not name must still have its default
    // value.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ServerInfoDecode, RejectsWhatIsNotARecord) {
  struct Case {
    const char* body;
    ErrorKind kind;
    const char* text = "";  // a fragment of the error's text
  };
  // A body of nothing but whitespace is Eof, whereas one that breaks off midway, such as
  // {"build":, is Parse. Errors name a key in the decoder's spelling, so "ACZ" in the input is
  // reported as "acz".
  Case cases[] = {
      {"", ErrorKind::Eof},
      {" \r\n", ErrorKind::Eof},
      {"<html>down</html>", ErrorKind::Parse},
      {R"({"build":)", ErrorKind::Parse},
      {"[1,2]", ErrorKind::Parse},
      {"\"text\"", ErrorKind::Parse},
      // A member of the wrong type is a decoding error that names its key;
      // read as empty it would pass for "no engine version" or turn acz off.
      {R"({"build":{"engine_version":123}})", ErrorKind::Parse,
       R"(build: cannot decode "engine_version" from a JSON number (want a string))"},
      {R"({"build":{"ACZ":"true"}})", ErrorKind::Parse,
       R"(cannot decode "acz" from a JSON string (want a boolean))"},
      {R"({"build":{"version":1.5}})", ErrorKind::Parse, R"("version")"},
      {R"({"connect_address":5})", ErrorKind::Parse, R"("connect_address" from a JSON number)"},
      {R"({"build":"b"})", ErrorKind::Parse, R"("build" from a JSON string (want an object))"},
      {R"({"auth":"k"})", ErrorKind::Parse, R"("auth" from a JSON string)"},
      {R"({"auth":{"public_key":["k"]}})", ErrorKind::Parse, R"(auth: cannot decode "public_key")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodeServerInfo(c.body);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
    // A case that gives no text passes this check with any message, so only its kind is tested.
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
  }
}

TEST(ServerInfoEncode, WritesEveryBuildKeyAndAuthOnlyWhenPresent) {
  ServerInfo info;
  // The whole text is compared, which fixes the key order as well. Build keys are written even
  // when empty, but a record without auth gets no auth key at all.
  EXPECT_EQ(toJson(toOrderedJson(info)),
            R"({"connect_address":"","build":{"download_url":"","manifest_url":"",)"
            R"("manifest_download_url":"","manifest_hash":"","hash":"","engine_version":"",)"
            R"("version":"","fork_id":"","acz":false}})");

  info.connect_address = "udp://h:1212";
  // The angle brackets have to survive the round trip at the end of the test.
  info.build.hash = "ab<c>";
  info.build.acz = true;
  info.auth = ServerAuth{"key"};
  nlohmann::ordered_json encoded = toOrderedJson(info);
  // This relies on auth having been set above: indexing a non-const JSON object with a missing key
  // would insert a null.
  EXPECT_EQ(toJson(encoded["auth"]), R"({"public_key":"key"})");
  EXPECT_EQ(encoded["build"]["acz"], true);

  // What is written reads back as the same record.
  auto back = decodeServerInfo(encoded.dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, info);
}

}  // namespace
}  // namespace orvod
