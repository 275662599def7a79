/*
 * Table tests for the helpers that complete a server record and for the query string code. The
 * first two tables cover the default build URLs and the connect address derived from a URL; the
 * last sends queries through parsing and encoding together, so it pins the combined result.
 */
#include "server/record_defaults.h"

#include <gtest/gtest.h>

#include "server/query.h"

namespace orvod {
namespace {

TEST(EffectiveBuild, FillsOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    BuildInfo in;
    BuildInfo want;
  };
  const std::string b = "https://h:8443/game";
  // The zip URL is filled in whether or not acz is on. The two manifest URLs need acz, and each is
  // filled on its own, so setting one does not suppress the other.
  Case cases[] = {
      {"acz off: only the zip", {.hash = "x"}, {.download_url = b + "/client.zip", .hash = "x"}},
      {"acz on: zip and manifest URLs",
       {.acz = true},
       {.download_url = b + "/client.zip",
        .manifest_url = b + "/manifest.txt",
        .manifest_download_url = b + "/download",
        .acz = true}},
      {"URLs the server set are kept",
       {.download_url = "http://cdn/z.zip",
        .manifest_url = "http://cdn/m.txt",
        .manifest_download_url = "http://cdn/dl",
        .acz = true},
       {.download_url = "http://cdn/z.zip",
        .manifest_url = "http://cdn/m.txt",
        .manifest_download_url = "http://cdn/dl",
        .acz = true}},
      {"one manifest URL set",
       {.manifest_url = "http://cdn/m.txt", .acz = true},
       {.download_url = b + "/client.zip",
        .manifest_url = "http://cdn/m.txt",
        .manifest_download_url = b + "/download",
        .acz = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effectiveBuild(c.in, b), c.want);
  }
}

TEST(ConnectAddress, FromUrlHostAndPort) {
  struct Case {
    const char* url;
    const char* want;
  };
  // A URL without a port gives 1212, not the default port of its scheme. The path is dropped, and
  // IPv6 hosts keep their brackets.
  Case cases[] = {
      {"http://h:1212/info", "udp://h:1212"},
      {"https://h/info", "udp://h:1212"},
      {"https://h:8443/game/info", "udp://h:8443"},
      {"http://127.0.0.1:5000/info", "udp://127.0.0.1:5000"},
      {"http://[::1]:5000/info", "udp://[::1]:5000"},
      {"https://[::1]/info", "udp://[::1]:1212"},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(connectAddressFromUrl(c.url), c.want);
  }
}

TEST(Query, ParsesAndEncodesSorted) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Repeated keys keep their order, the empty piece in && disappears, and a bare c is written as
  // c=. A pair with a broken escape such as %zz or %4 is dropped whole, without affecting its
  // neighbours.
  Case cases[] = {
      {"", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"a=x+y&a=%26&&c", "a=x%20y&a=%26&c="},
      {"bad=%zz&ok=1&cut=%4", "ok=1"},
      {"k%20ey=v%2Fw", "k%20ey=v%2Fw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encodeQuery(parseQuery(c.in)), c.want);
  }
  // Escaping works on UTF-8 bytes, so é becomes the two escapes %C3%A9.
  EXPECT_EQ(percentEscape("orvo://my server&x=1/é"), "orvo%3A%2F%2Fmy%20server%26x%3D1%2F%C3%A9");
}

}  // namespace
}  // namespace orvod
